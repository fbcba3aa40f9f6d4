// Download progress bar on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillbax::hub::detail {

// One line of the bar:
//   "{name} [{elapsed}] [{bar}] {done}/{total} {rate}/s ({left})"
// fitted to `width` columns; the bar takes what the rest leaves (it is left
// out when fewer than 5 columns remain). A rate of 0 shows "--" as time left.
std::string render_progress(std::string_view name, double elapsed_s, std::uint64_t done,
                            std::uint64_t total, double rate_bytes_per_s, int width);

// "999 B", "1.5 KiB", "12.3 MiB", "1.20 GiB"
std::string human_bytes(double bytes);
// "00:07", "12:34", "1:02:03"
std::string clock_text(double seconds);

class ProgressBar {
 public:
  // `done` bytes are already on disk (a resumed download).
  ProgressBar(std::string name, std::uint64_t done, std::uint64_t total, bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Redraws at most ten times a second.
  void update(std::uint64_t done);
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw(bool force);
  using Clock = std::chrono::steady_clock;
  std::string name_;
  std::uint64_t done_;
  std::uint64_t total_;
  bool enabled_;
  bool drawn_ = false;
  bool finished_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_{};
  Clock::time_point last_sample_ = start_;
  std::uint64_t first_done_;
  std::uint64_t last_done_;
  double rate_ = 0;  // smoothed, bytes per second
};

}  // namespace quillbax::hub::detail
