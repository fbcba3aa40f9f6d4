/*
 * Formats and draws a single-line download progress bar on standard error. human_bytes and
 * clock_text produce the text pieces, and render_progress fits them and a bar of '#' and '-' into
 * the terminal width. ProgressBar throttles redraws, keeps a smoothed transfer rate and ends its
 * line on finish or destruction. Drawing uses a carriage return and an erase-to-end-of-line
 * escape, so each redraw overwrites the last one.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace quillbax::hub::detail {

std::string human_bytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Caps at TiB; e.g. 1536 divides once to 1.5 and prints "1.50 KiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} B", bytes);
  if (bytes < 10) return fmt::format("{:.2f} {}", bytes, kUnits[unit]);
  if (bytes < 100) return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
  return fmt::format("{:.0f} {}", bytes, kUnits[unit]);
}

std::string clock_text(double seconds) {
  // NaN and negatives fail the first test too; the cap keeps output at most "99:59:59".
  if (!(seconds >= 0) || seconds > 359999) seconds = 359999;
  auto s = static_cast<long>(seconds);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string render_progress(std::string_view name, double elapsed_s, std::uint64_t done,
                            std::uint64_t total, double rate_bytes_per_s, int width) {
  // Time left needs a positive rate and done not past total, else "--"; the check also keeps the
  // unsigned subtraction from wrapping.
  std::string left = rate_bytes_per_s > 0 && total >= done
                         ? clock_text(static_cast<double>(total - done) / rate_bytes_per_s)
                         : std::string("--");
  std::string head = fmt::format("{} [{}] ", name, clock_text(elapsed_s));
  std::string tail = fmt::format(" {}/{} {}/s ({})", human_bytes(static_cast<double>(done)),
                                 human_bytes(static_cast<double>(total)),
                                 human_bytes(rate_bytes_per_s), left);
  // Two columns go to the brackets; e.g. width 79 with head and tail taking 50 columns leaves a
  // 27-column bar.
  int room = width - static_cast<int>(head.size() + tail.size()) - 2;
  if (room < 5) return head + "[]" + tail;
  // A zero total counts as complete, which avoids a division by zero.
  double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  auto filled = static_cast<int>(std::floor(fraction * room));
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(room - filled), '-');
  return head + "[" + bar + "]" + tail;
}

// first_done_ and last_done_ start at the resumed byte count, so bytes already on disk do not
// inflate the rate.
ProgressBar::ProgressBar(std::string name, std::uint64_t done, std::uint64_t total, bool enabled)
    : name_(std::move(name)), done_(done), total_(total), enabled_(enabled), first_done_(done), last_done_(done) {}

ProgressBar::~ProgressBar() {
  // A bar left mid-line (failed transfer) still gets its line ended, so the
  // next message starts on a fresh line.
  if (enabled_ && drawn_ && !finished_) std::fputs("\n", stderr);
}

void ProgressBar::update(std::uint64_t done) {
  done_ = done;
  draw(false);
}

void ProgressBar::finish() {
  if (finished_) return;
  draw(true);
  if (enabled_ && drawn_) std::fputs("\n", stderr);
  finished_ = true;
}

void ProgressBar::draw(bool force) {
  if (!enabled_) return;
  auto now = Clock::now();
  // Forced draws from finish bypass the 100 ms throttle, so the final state always appears.
  if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  // Exponentially smoothed rate over the samples taken at redraws.
  double dt = std::chrono::duration<double>(now - last_sample_).count();
  if (dt > 0.05) {
    // min guards against done going backwards, which would wrap the unsigned difference.
    double instant = static_cast<double>(done_ - std::min(done_, last_done_)) / dt;
    // Each new sample weighs 30%; e.g. rate 100 and instant 200 give 130.
    rate_ = rate_ == 0 ? instant : 0.3 * instant + 0.7 * rate_;
    last_sample_ = now;
    last_done_ = done_;
  } else if (force && rate_ == 0) {
    // Too quick for a sample: the average over the whole transfer.
    double total_s = std::chrono::duration<double>(now - start_).count();
    if (total_s > 0) rate_ = static_cast<double>(done_ - std::min(done_, first_done_)) / total_s;
  }
  int width = 80;
  winsize ws{};
  // Falls back to 80 columns when the ioctl fails, e.g. when stderr is not a terminal; one column
  // is kept free below to avoid wrapping.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string line = render_progress(name_, elapsed, done_, total_, rate_, width - 1);
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
  last_draw_ = now;
}

}  // namespace quillbax::hub::detail
