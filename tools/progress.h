#pragma once

// How far a run of the renderer is. On a terminal one live line shows the phase at work with
// the time it has taken: a file read or written by rows, of its total, and the render by the
// parallel passes begun and the rows polled on the host's own thread (the thread that asks the
// host whether to abort, once a row), whose total nobody knows beforehand. Anywhere else only
// the closing summary of the phases' times is written, when asked for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace brel::sim {
class Simulated_Host;
}

namespace lumbrix {

// What a live line shows.
struct Progress_Counts {
  std::string doing;       // "reading photo.png", "rendering", "writing out.png"
  bool rendering = false;  // counts passes and host rows, not rows of a file
  int64_t rows = 0;        // rows of the file done
  int64_t total_rows = 0;  // rows of the file
  int64_t passes = 0;      // parallel passes begun
  int64_t host_rows = 0;   // rows polled on the host thread
  double seconds = 0.0;    // since the phase began
};

// "0.4 s", "59.9 s", "1 min 05 s", "2 h 03 min": tenths while they tell something.
std::string elapsed_text(double seconds);

// The live line without the program's name: "writing out.png: 4096 of 8000 rows, 10.2 s".
std::string progress_line(const Progress_Counts& counts);

class Progress {
 public:
  // Live lines go to `out` when it is a terminal and `show` is set; the summary line whenever
  // `show` is set.
  Progress(brel::sim::Simulated_Host& host, bool show, std::FILE* out = stderr);
  // Ends a live line left open by a failure, so the message that follows has a line of its own.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A phase of rows begins: reading or making a layer, or writing the output.
  void begin_rows(const std::string& doing, int64_t total_rows);
  // More rows of the phase are done; from any thread.
  void add_rows(int64_t count);
  void begin_render();
  // Ends the live line, so that a message can follow on a line of its own; the next phase
  // begins a new one.
  void break_line();

  // Ends the live line; the summary names each phase's wall time.
  void finish(double read, double render, double write, double total);

 private:
  using Clock = std::chrono::steady_clock;
  void print(bool always);
  void draw(Clock::time_point now);  // with the mutex held
  void stop_ticking();

  const bool report_;
  const bool live_;
  std::FILE* const out_;
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> host_rows_{0};
  std::atomic<int64_t> rows_{0};
  std::mutex mutex_;
  // Guarded by the mutex:
  Progress_Counts phase_;
  Clock::time_point phase_start_{};
  Clock::time_point last_{};
  size_t last_length_ = 0;  // of the line on screen, which a shorter one must cover
  bool line_open_ = false;  // a live line is on screen, not yet ended
  // Redraws the line while nothing is counted, so its time keeps going.
  std::mutex tick_mutex_;
  std::condition_variable tick_;
  bool stopping_ = false;  // guarded by the tick mutex
  std::thread ticker_;
};

}  // namespace lumbrix
