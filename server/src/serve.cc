#include "quillbax/server/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "quillbax/server/adapter.h"
#include "quillbax/server/stderr_lines.h"

namespace quillbax::server {

namespace {

// Server settings.
constexpr int kBacklog = 128;
constexpr int kTcpKeepIdleSecs = 30;
constexpr int kPingIntervalMs = 15'000;
constexpr int kPingTimeoutMs = 10'000;
constexpr int kMaxRequestBytes = 4'194'304;
constexpr int kMaxHeaderListBytes = 16'384;

constexpr std::string_view kBindFailed = "transport error";

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The listening socket: address reuse on, backlog 128.
Result<Fd> bind_listener(const SocketAddress& addr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(addr.port);
    if (inet_pton(AF_INET6, addr.ip.c_str(), &sa->sin6_addr) != 1) return Err(std::string(kBindFailed));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(addr.port);
    if (inet_pton(AF_INET, addr.ip.c_str(), &sa->sin_addr) != 1) return Err(std::string(kBindFailed));
    len = sizeof *sa;
  }
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Err(std::string(kBindFailed));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return Err(std::string(kBindFailed));
  }
  return fd;
}

// Per-connection socket settings: no-delay, and TCP keep-alive probes after
// 30 s of idle time (interval and count stay the system's).
void tune_connection(int fd) {
  const int one = 1;
  const int idle = kTcpKeepIdleSecs;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

// SIGINT, once serving: the handler only writes a byte to a pipe, which the
// accept loop watches. Every interrupt after the first is absorbed.
int g_interrupt_write_fd = -1;

void on_interrupt(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_interrupt_write_fd, &byte, 1);
  errno = saved;
}

// Installs the handler; false if it cannot be installed.
bool install_interrupt_handler(int write_fd) {
  g_interrupt_write_fd = write_fd;
  struct sigaction sa{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0;
}

void ignore_log(gpr_log_func_args*) {}

}  // namespace

void silence_grpc_logging() {
  ::setenv("GRPC_VERBOSITY", "NONE", 1);
  ::unsetenv("GRPC_TRACE");
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(ignore_log);
}

Status serve(const SocketAddress& listen, std::shared_ptr<const InferState> state, BlockingPool& pool) {
  write_stderr("quillbax-infer: serving quillbax.v1.InferenceService on " + listen.to_string() + "\n");

  auto svc = std::make_shared<const InferenceSvc>(std::move(state), pool);
  InferenceServiceServer adapter(svc);

  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&adapter);
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kPingTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxHeaderListBytes);
  // Client deadlines are enforced by the adapter itself.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return Err(std::string(kBindFailed));

  // The interrupt handler is in place before the listener exists, so that
  // a client that could connect can count on an interrupt draining the
  // server. The write end stays open for the rest of the process: the
  // handler stays installed, and a late interrupt must find a valid
  // descriptor.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  Fd interrupt_read(pipe_fds[0]);
  const bool watching = pipe_fds[1] >= 0 && install_interrupt_handler(pipe_fds[1]);

  auto listener = bind_listener(listen);
  if (!listener.ok()) {
    server->Shutdown();
    return Err(std::move(listener).error());
  }

  // Accept loop: hands each connection to the gRPC server until interrupted.
  while (watching) {
    pollfd fds[2] = {{listener->get(), POLLIN, 0}, {interrupt_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    for (;;) {
      const int conn = ::accept4(listener->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: leave the connection queued and
          // try again shortly rather than spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
      }
      tune_connection(conn);
      grpc::AddInsecureChannelFromFd(server.get(), conn);
    }
  }

  write_stderr("quillbax-infer: shutdown signal received\n");
  // Graceful stop: GOAWAY on every connection, every call in progress runs
  // to completion and is answered; no time limit. The listening socket stays
  // open meanwhile, but nothing more is taken from it.
  server->Shutdown();
  server->Wait();
  server.reset();
  listener->reset();
  return Ok();
}

}  // namespace quillbax::server
