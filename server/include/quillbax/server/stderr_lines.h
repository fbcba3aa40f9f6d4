// Lines on standard error. Every line the daemon writes (boot, serving,
// shutdown and one per inference call) goes through `write_stderr`, which
// writes it whole with one write() while holding the process's standard-error
// lock, so lines of concurrent callers never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillbax::server {

// Writes `text` to file descriptor 2 in one piece (retrying only short
// writes). Errors are ignored: there is nowhere left to report them.
void write_stderr(std::string_view text);

// "{secs}.{mmm}": whole seconds since the Unix epoch, a dot, and the
// milliseconds of that second as exactly three digits. A time before the
// epoch reads "0.000".
std::string wall_stamp(std::chrono::system_clock::time_point t);

}  // namespace quillbax::server
