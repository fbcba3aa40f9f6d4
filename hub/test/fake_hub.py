#!/usr/bin/env python3
"""A stand-in for the model hub, for tests on the loopback interface.

Serves repositories the way the hub does:
  GET/HEAD /{repo}/resolve/{revision}/{file}
    small files: answered directly (200, or 206 for a range) with a quoted
      ETag (git blob id) and X-Repo-Commit;
    large ("lfs") files: 302 to a storage URL carrying X-Repo-Commit,
      X-Linked-Etag (sha256), X-Linked-Size and an ETag of its own;
    unknown repository, revision or file: 404.
  GET/HEAD /storage/{sha256}   file content, with range support; served by a
    second listener on another host name ([::1], else "localhost") and, for
    relative redirects, by the hub listener itself.

Usage: fake_hub.py CONFIG.json LOG.jsonl
Prints "READY <hub port> <storage port> <storage host>" once listening, logs
one JSON line per request, and exits by itself after "max_seconds".

Config keys: repos {repo: {commit, files {name: {path, lfs}}}},
redirect ("absolute"|"relative"), require_token, commit_header,
commit_by_file {file: commit},
etag_header, weak_etag, drop {file, after, times}, throttle {chunk, sleep},
storage_extra (bytes appended to storage answers other than the probe),
max_seconds.
"""
import hashlib
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

CONFIG = json.load(open(sys.argv[1]))
LOG_PATH = sys.argv[2]
LOG_LOCK = threading.Lock()
STATE_LOCK = threading.Lock()
DROPS_DONE = {}

FILES = {}     # (repo, name) -> dict(content, lfs, sha256, gitsha)
BY_SHA = {}    # sha256 -> content
for repo, repo_cfg in CONFIG.get("repos", {}).items():
    for name, f in repo_cfg["files"].items():
        data = open(f["path"], "rb").read()
        sha = hashlib.sha256(data).hexdigest()
        git = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
        FILES[(repo, name)] = dict(content=data, lfs=bool(f.get("lfs")), sha256=sha, gitsha=git)
        BY_SHA[sha] = data


def parse_range(header, size):
    """(start, end) inclusive, or None for the whole file, or "bad"."""
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[6:].partition("-")
    try:
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size:
        return "bad"
    return start, min(end, size - 1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    role = "hub"

    def log_message(self, *args):
        pass

    def log_request_line(self):
        entry = dict(server=self.role, method=self.command, path=self.path,
                     host=self.headers.get("Host"),
                     authorization=self.headers.get("Authorization"),
                     range=self.headers.get("Range"),
                     user_agent=self.headers.get("User-Agent"))
        with LOG_LOCK, open(LOG_PATH, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def do_HEAD(self):
        self.handle_any(head=True)

    def do_GET(self):
        self.handle_any(head=False)

    def simple(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self, head):
        self.log_request_line()
        path = urlsplit(self.path).path
        if path.startswith("/storage/"):
            return self.serve_storage(path[len("/storage/"):], head)
        if self.role != "hub" or "/resolve/" not in path:
            return self.simple(404, b"not found", [("X-Error-Code", "EntryNotFound")])
        repo, _, rest = path[1:].partition("/resolve/")
        revision, _, name = rest.partition("/")
        repo, revision, name = unquote(repo), unquote(revision), unquote(name)
        token = CONFIG.get("require_token")
        if token and self.headers.get("Authorization") != "Bearer " + token:
            return self.simple(401, b"unauthorized", [("X-Error-Code", "GatedRepo")])
        repo_cfg = CONFIG.get("repos", {}).get(repo)
        if repo_cfg is None or revision not in ("main", repo_cfg["commit"]):
            return self.simple(404, b"repository not found", [("X-Error-Code", "RepoNotFound")])
        f = FILES.get((repo, name))
        if f is None:
            return self.simple(404, b"entry not found", [("X-Error-Code", "EntryNotFound")])
        commit = CONFIG.get("commit_header", repo_cfg["commit"])
        # A push between two look-ups: this file already comes from another commit.
        commit = CONFIG.get("commit_by_file", {}).get(name, commit)
        etag_value = CONFIG.get("etag_header")
        weak = "W/" if CONFIG.get("weak_etag") else ""
        if f["lfs"]:
            tag = etag_value if etag_value is not None else f["sha256"]
            if CONFIG.get("redirect", "absolute") == "relative":
                location = "/storage/%s?X-Signature=s3cr3t" % f["sha256"]
            else:
                location = "http://%s:%d/storage/%s?X-Signature=s3cr3t" % (
                    STORAGE_HOST, STORAGE_PORT, f["sha256"])
            return self.simple(302, b"", [
                ("Location", location), ("X-Repo-Commit", commit),
                ("X-Linked-Etag", '%s"%s"' % (weak, tag)),
                ("X-Linked-Size", str(len(f["content"]))),
                ("ETag", '"%s"' % f["gitsha"])])
        tag = etag_value if etag_value is not None else f["gitsha"]
        self.send_content(f["content"], name, head,
                          [("X-Repo-Commit", commit), ("ETag", '%s"%s"' % (weak, tag))])

    def serve_storage(self, sha, head):
        data = BY_SHA.get(sha)
        if data is None:
            return self.simple(404, b"no such object")
        extra = CONFIG.get("storage_extra", 0)
        if extra and self.headers.get("Range") != "bytes=0-0":
            # Content that disagrees with the size the probe announced.
            data = data + b"X" * extra
        self.send_content(data, sha, head, [("ETag", '"s3-%s"' % sha[:16])])

    def send_content(self, data, key, head, headers):
        rng = parse_range(self.headers.get("Range"), len(data))
        if rng == "bad":
            return self.simple(416, b"", [("Content-Range", "bytes */%d" % len(data))] + headers)
        if rng is None:
            start, end, status = 0, len(data) - 1, 200
        else:
            (start, end), status = rng, 206
        body = data[start:end + 1]
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return
        drop = CONFIG.get("drop")
        is_probe = self.headers.get("Range") == "bytes=0-0"
        if drop and not is_probe and self.drop_matches(drop, key):
            with STATE_LOCK:
                done = DROPS_DONE.get(key, 0)
                go = done < drop.get("times", 1)
                if go:
                    DROPS_DONE[key] = done + 1
            if go:
                cut = max(0, drop["after"] - start)
                self.wfile.write(body[:cut])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
        throttle = CONFIG.get("throttle")
        if throttle:
            for i in range(0, len(body), throttle["chunk"]):
                self.wfile.write(body[i:i + throttle["chunk"]])
                self.wfile.flush()
                time.sleep(throttle["sleep"])
        else:
            self.wfile.write(body)

    def drop_matches(self, drop, key):
        if drop["file"] == key:
            return True
        # A large file is served from storage under its sha256.
        for (repo, name), f in FILES.items():
            if name == drop["file"] and f["sha256"] == key:
                return True
        return False


class HubHandler(Handler):
    role = "hub"


class StorageHandler(Handler):
    role = "storage"


class Server(ThreadingHTTPServer):
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6


hub = Server(("127.0.0.1", 0), HubHandler)
try:
    storage = Server6(("::1", 0), StorageHandler)
    STORAGE_HOST = "[::1]"
except OSError:
    storage = Server(("127.0.0.1", 0), StorageHandler)
    STORAGE_HOST = "localhost"
STORAGE_PORT = storage.server_address[1]

threading.Timer(CONFIG.get("max_seconds", 120), lambda: os._exit(3)).start()
threading.Thread(target=storage.serve_forever, daemon=True).start()
threading.Thread(target=hub.serve_forever, daemon=True).start()
print("READY %d %d %s" % (hub.server_address[1], STORAGE_PORT, STORAGE_HOST), flush=True)
threading.Event().wait()
