/*
 * Keeps one live status line on a terminal and prints a closing summary of phase times. begin_rows
 * and begin_render reset the shared phase under the mutex and draw at once. After that, add_rows,
 * the host's call observer and a ticker thread redraw the line, at most once per redraw interval.
 * The counters are atomics, so any thread may add to them, while the phase, the last draw time and
 * the line length stay under the mutex. break_line ends the line with a newline, and finish stops
 * the ticker before printing the summary.
 */
#include "progress.h"

#include <unistd.h>

#include <cmath>

#include "simulated_host.h"

namespace lumbrix {

namespace {

constexpr const char* program = "lumbrix-render";

// A terminal redrawn more often than this flickers and costs the render time for nothing.
constexpr auto redraw_interval = std::chrono::milliseconds(100);
// The line's time moves on at least this often while a long step counts nothing.
constexpr auto tick_interval = std::chrono::milliseconds(500);

}  // namespace

std::string elapsed_text(double seconds) {
  char text[48];
  // Negative and NaN inputs both fail this test, so they read as 0.0 s.
  if (!(seconds >= 0.0)) {
    seconds = 0.0;
  }
  // Tenths are cut, not rounded, so that 59.96 s reads 59.9 s rather than 60.0 s.
  const double tenths = std::floor(seconds * 10.0);
  // 59.96 s gives 599 tenths and reads "59.9 s"; 65.3 s gives 653 tenths and falls through to
  // whole seconds, "1 min 05 s".
  if (tenths < 600.0) {
    std::snprintf(text, sizeof text, "%.1f s", tenths / 10.0);
    return text;
  }
  const auto whole = static_cast<long long>(seconds);
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
  } else {
    // 7380 s gives 2 hours and 123 % 60 = 3 minutes, so it reads "2 h 03 min".
    std::snprintf(text, sizeof text, "%lld h %02lld min", whole / 3600, whole / 60 % 60);
  }
  return text;
}

std::string progress_line(const Progress_Counts& counts) {
  std::string line = counts.doing + ": ";
  if (counts.rendering) {
    line += std::to_string(counts.passes) + " parallel passes, " +
            std::to_string(counts.host_rows) + " rows on the host thread";
  } else {
    line += std::to_string(counts.rows) + " of " + std::to_string(counts.total_rows) + " rows";
  }
  return line + ", " + elapsed_text(counts.seconds);
}

Progress::Progress(brel::sim::Simulated_Host& host, bool show, std::FILE* out)
    : report_(show), live_(show && ::isatty(::fileno(out)) != 0), out_(out) {
  host.set_call_observer([this](const std::string& function) {
    // Passes and host rows are counted even when nothing is live, because finish reports them;
    // calls to any other function return before any redraw.
    if (function == brel::sim::fn::iterate_generic) {
      ++passes_;
    } else if (function == brel::sim::fn::abort) {
      ++host_rows_;
    } else {
      return;
    }
    if (live_) {
      print(false);
    }
  });
  if (live_) {
    ticker_ = std::thread([this] {
      std::unique_lock lock(tick_mutex_);
      // Each timeout redraws the line until stopping_ is set; the predicate also absorbs spurious
      // wakeups.
      while (!tick_.wait_for(lock, tick_interval, [this] { return stopping_; })) {
        print(false);
      }
    });
  }
}

Progress::~Progress() {
  stop_ticking();
  break_line();
}

void Progress::stop_ticking() {
  // The ticker is not joinable when it never started or was already stopped, so finish followed by
  // the destructor joins only once.
  if (!ticker_.joinable()) {
    return;
  }
  {
    const std::lock_guard lock(tick_mutex_);
    // Setting the flag under the tick mutex keeps the ticker from testing the predicate and then
    // missing the notify.
    stopping_ = true;
  }
  tick_.notify_all();
  ticker_.join();
}

void Progress::begin_rows(const std::string& doing, int64_t total_rows) {
  if (!live_) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    phase_ = Progress_Counts{.doing = doing, .total_rows = total_rows};
    phase_start_ = Clock::now();
    rows_.store(0);
  }
  // The draw is forced, so the new phase appears at once whatever the throttle says.
  print(true);
}

void Progress::add_rows(int64_t count) {
  if (!live_) {
    return;
  }
  rows_ += count;
  print(false);
}

void Progress::begin_render() {
  if (!live_) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    phase_ = Progress_Counts{.doing = "rendering", .rendering = true};
    phase_start_ = Clock::now();
  }
  print(true);
}

void Progress::break_line() {
  const std::lock_guard lock(mutex_);
  if (line_open_) {
    // The line stays on screen: it shows where its phase ended.
    draw(Clock::now());
    std::fprintf(out_, "\n");
    line_open_ = false;
    last_length_ = 0;
  }
  // With an empty phase, draw does nothing, so ticks and counted calls stay silent until the next
  // phase begins.
  phase_.doing.clear();
}

void Progress::finish(double read, double render, double write, double total) {
  stop_ticking();
  break_line();
  if (!report_) {
    return;
  }
  std::fprintf(out_,
               "%s: read %.3f s, render %.3f s (%lld parallel passes, %lld rows on the host "
               "thread), write %.3f s, total %.3f s\n",
               program, read, render, static_cast<long long>(passes_.load()),
               static_cast<long long>(host_rows_.load()), write, total);
}

void Progress::print(bool always) {
  const auto now = Clock::now();
  const std::lock_guard lock(mutex_);
  if (!always && now - last_ < redraw_interval) {
    return;
  }
  draw(now);
}

void Progress::draw(Clock::time_point now) {
  if (phase_.doing.empty()) {
    return;
  }
  last_ = now;
  phase_.rows = rows_.load();
  phase_.passes = passes_.load();
  phase_.host_rows = host_rows_.load();
  phase_.seconds = std::chrono::duration<double>(now - phase_start_).count();
  std::string line = std::string(program) + ": " + progress_line(phase_);
  const size_t length = line.size();
  // A carriage return does not erase the old text, so a shorter line is padded with spaces: a
  // 48-character line drawn after a 50-character one gets 2.
  if (length < last_length_) {
    line.append(last_length_ - length, ' ');
  }
  last_length_ = length;
  line_open_ = true;
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
}

}  // namespace lumbrix
