"""A raw HTTP/2 client for probing the daemon below the gRPC layer: it
sends exactly the headers and frames a test gives and reports the answer's
headers, body and trailers."""

import socket
import struct
import time

import h2.config
import h2.connection
import h2.events

WAIT = 60.0


class Answer:
    def __init__(self):
        self.headers = []      # response headers, in order
        self.trailers = []     # trailers (empty for a headers-only answer)
        self.data = b""
        self.reset = None      # RST_STREAM error code, if any
        self.ended = False

    def header(self, name):
        for k, v in self.headers + self.trailers:
            if k == name:
                return v
        return None

    def all_names(self):
        return [k for k, _ in self.headers + self.trailers]

    def messages(self):
        """The gRPC messages in the body."""
        out, d = [], self.data
        while len(d) >= 5:
            flag, n = d[0], struct.unpack(">I", d[1:5])[0]
            out.append((flag, d[5:5 + n]))
            d = d[5 + n:]
        return out


def frame(message, flag=0, length=None):
    """One gRPC length-prefixed message."""
    return bytes([flag]) + struct.pack(">I", len(message) if length is None else length) + message


class Connection:
    def __init__(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.create_connection((host, port), timeout=WAIT) if family == socket.AF_INET \
            else socket.create_connection((host, port, 0, 0), timeout=WAIT)
        self.authority = ("[%s]:%d" if family == socket.AF_INET6 else "%s:%d") % (host, port)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.MAX_FRAME_SIZE: 16384})
        self.answers = {}
        self.goaways = []      # (last stream id, error code) of each GOAWAY received
        self._inbuf = b""
        self.pings = 0
        self.flush()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def start(self, path, extra_headers=(), grpc=True):
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", "POST"), (":scheme", "http"), (":path", path),
                   (":authority", self.authority)]
        if grpc:
            headers += [("content-type", "application/grpc"), ("te", "trailers")]
        headers += list(extra_headers)
        self.conn.send_headers(sid, headers)
        self.answers[sid] = Answer()
        self.flush()
        return sid

    def send(self, sid, data, end=False):
        """Sends body bytes, respecting flow control."""
        view = memoryview(data)
        while True:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if len(view) == 0:
                if end:
                    self.conn.end_stream(sid)
                    self.flush()
                return
            if window <= 0:
                self.pump()
                continue
            n = min(window, len(view))
            last = end and n == len(view)
            self.conn.send_data(sid, bytes(view[:n]), end_stream=last)
            self.flush()
            view = view[n:]
            if last:
                return

    def ping(self):
        """Round trip: every frame sent before has been read by the peer."""
        before = self.pings
        self.conn.ping(b"qbxprobe")
        self.flush()
        while self.pings == before:
            self.pump()

    def pump(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        # GOAWAY frames are taken out before h2 sees them: h2 would close the
        # connection at the first one, while a graceful stop goes on answering
        # the streams it already has.
        self._inbuf += chunk
        passed = b""
        while len(self._inbuf) >= 9:
            length = int.from_bytes(self._inbuf[:3], "big")
            if len(self._inbuf) < 9 + length:
                break
            whole, self._inbuf = self._inbuf[:9 + length], self._inbuf[9 + length:]
            if whole[3] == 0x7:
                last, code = struct.unpack(">II", whole[9:17])
                self.goaways.append((last & 0x7FFFFFFF, code))
            else:
                passed += whole
        if passed:
            for ev in self.conn.receive_data(passed):
                self._event(ev)
        self.flush()

    def _event(self, ev):
        if isinstance(ev, h2.events.ResponseReceived):
            self.answers[ev.stream_id].headers = list(ev.headers)
        elif isinstance(ev, h2.events.TrailersReceived):
            self.answers[ev.stream_id].trailers = list(ev.headers)
        elif isinstance(ev, h2.events.DataReceived):
            self.answers[ev.stream_id].data += ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            self.answers[ev.stream_id].ended = True
        elif isinstance(ev, h2.events.StreamReset):
            self.answers[ev.stream_id].reset = ev.error_code
            self.answers[ev.stream_id].ended = True
        elif isinstance(ev, h2.events.PingAckReceived):
            self.pings += 1

    def wait(self, sid):
        ans = self.answers[sid]
        while not ans.ended:
            self.pump()
        return ans

    def call(self, path, body=b"", extra_headers=(), end=True):
        sid = self.start(path, extra_headers)
        self.send(sid, body, end=end)
        return self.wait(sid)

    def close(self):
        try:
            self.conn.close_connection()
            self.flush()
        except Exception:
            pass
        self.sock.close()
