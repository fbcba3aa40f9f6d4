/*
 * Serializes diagnostic text to standard error and formats wall-clock stamps for the call log.
 * write_stderr holds one process-wide mutex for a whole text, so concurrent callers' lines do not
 * interleave, and it retries interrupted or partial writes until everything is written.
 */
#include "quillbax/server/stderr_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace quillbax::server {

namespace {
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

void write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_lock());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string wall_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Times before the epoch are clamped; for example, -1 ms gives "0.000" rather than a negative
  // stamp.
  if (ms < 0) return "0.000";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

}  // namespace quillbax::server
