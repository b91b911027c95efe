/*
 * Records a tree of named, timed scopes and prints it as a table. scope_timer adds a child under
 * the current node and makes that child current; the returned Scope_Timer, when destroyed, stamps
 * the end time and makes the child's parent current again. All start and end times are seconds on
 * the table's clock, counted from the last reset. report stamps the root's end and writes one row
 * per node, depth first, then a total line. Every change to the tree and the report itself hold
 * the one process-wide mutex.
 */
#include "base/timing_table.h"

#include <iomanip>
#include <mutex>
#include <sstream>

#include "util/checked_arithmetic.h"

namespace brel {

namespace {

// One mutex for every table of the process: scopes may be opened from any thread, and the
// report must not read a tree while another thread changes it.
std::mutex timing_mutex;

// Seconds and microseconds are subtracted apart and then combined as doubles, so a borrow needs no
// special case: from {5 s, 900000 µs} to {7 s, 100000 µs} gives 2 + (-800000 / 1e6) = 1.2 s.
double seconds_between(const timeval& from, const timeval& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_usec - from.tv_usec) / 1e6;
}

// This is wall-clock time from gettimeofday, not a monotonic clock, so if the system clock is
// adjusted during a scope, its measured time shifts with it.
timeval now() {
  timeval time{};
  gettimeofday(&time, nullptr);
  return time;
}

// A kernel's estimate may already stand at the end of the range (one that saturated), so the
// sum saturates too.
int64_t total_workload(const Timing_Table::Timing& node) {
  // Adds the node's own workload to the totals of all its descendants, recursing once per level of
  // the tree.
  int64_t sum = node.workload;
  for (const auto& child : node.children) {
    sum = saturating_add(sum, total_workload(*child));
  }
  return sum;
}

void write_row(std::ostringstream& out, const Timing_Table::Timing& node, int indentation,
               double total) {
  // The exclusive time is the node's span minus its children's spans: a node from 0 to 10 with
  // children 1..3 and 4..8 has 6 s in children and 4 s of its own.
  double children_time = 0.0;
  for (const auto& child : node.children) {
    children_time += child->end - child->start;
  }
  const double exclusive = (node.end - node.start) - children_time;
  const double workload = static_cast<double>(node.workload);
  // A negative measured duration marks a node that has no stop watch of its own.
  const bool measured = node.measured_duration >= 0.0;
  // Bandwidth is workload per second of dedicated time if the node has it, else per second of
  // exclusive time; a workload of 2e9 over 0.5 s gives 4e9, printed as 4.00.
  const double bandwidth = workload / (measured ? node.measured_duration : exclusive);

  // Columns are the start time (7 wide, left-aligned), the name indented inside 60 characters, the
  // exclusive time (17 wide) and its share of the whole run. setprecision is sticky on the stream,
  // so every numeric column sets its own precision.
  out << std::left << std::setw(7) << std::setprecision(4) << node.start << "  " << std::setw(60)
      << (std::string(indentation, ' ') + node.name) << std::right << std::setw(17) << exclusive
      << " (" << std::setw(6) << std::setprecision(2) << 100.0 * exclusive / total << "%)";
  if (measured) {
    // The dedicated column also subtracts the children's clock-based spans, so it stands for this
    // node's part alone.
    out << std::setw(16) << std::setprecision(4) << node.measured_duration - children_time;
  } else {
    out << std::string(16, ' ');
  }
  // The factor 1e-9 puts workload and bandwidth in the giga units named in the header.
  out << std::setw(17) << std::setprecision(4) << workload * 1e-9 << std::setw(17)
      << std::setprecision(2) << bandwidth * 1e-9;
  // The comparison appears only with a positive reference: a bandwidth of 4e9 against 8e9 prints
  // "50.00% of 8.00".
  if (node.reference_bandwidth > 0.0) {
    out << " (" << std::setw(6) << 100.0 * bandwidth / node.reference_bandwidth << "% of "
        << node.reference_bandwidth * 1e-9 << ")";
  }
  out << "\n";
}

// Depth first, each level indented 3 more spaces; a blank line closes each group of children.
void write_rows(std::ostringstream& out, const Timing_Table::Timing& node, int indentation,
                double total) {
  write_row(out, node, indentation, total);
  for (size_t i = 0; i < node.children.size(); ++i) {
    const Timing_Table::Timing& child = *node.children[i];
    // A child with its own scopes stands apart from the siblings before it.
    if (i > 0 && !child.children.empty()) {
      out << "\n";
    }
    write_rows(out, child, indentation + 3, total);
  }
  if (!node.children.empty()) {
    out << "\n";
  }
}

}  // namespace

// The clock starts at construction, so elapsed has a valid origin even before start is called.
Stop_Watch_System::Stop_Watch_System() : start_(now()) {}

void Stop_Watch_System::start() {
  start_ = now();
}

void Stop_Watch_System::stop() {
  stop_ = now();
}

// elapsed measures up to the present moment, while duration measures up to the last stop.
double Stop_Watch_System::elapsed() const {
  return seconds_between(start_, now());
}

double Stop_Watch_System::duration() const {
  return seconds_between(start_, stop_);
}

Timing_Table::Scope_Timer::Scope_Timer(std::shared_ptr<Timing> node, Stop_Watch* clock,
                                       Timing_Table* table,
                                       std::unique_ptr<Stop_Watch> own_stop_watch)
    : node_(std::move(node)),
      clock_(clock),
      table_(table),
      own_stop_watch_(std::move(own_stop_watch)) {}

// The end time is stamped under the shared mutex, so report never sees a node half-updated.
Timing_Table::Scope_Timer::~Scope_Timer() {
  std::lock_guard lock(timing_mutex);
  if (own_stop_watch_ != nullptr) {
    node_->measured_duration = own_stop_watch_->elapsed();
  }
  node_->end = clock_->elapsed();
  // The scope's parent becomes current even when scopes close out of order.
  table_->current_ = node_->parent;
}

// With no clock given, the table uses the system's wall clock.
Timing_Table::Timing_Table() : Timing_Table(std::make_unique<Stop_Watch_System>()) {}

Timing_Table::Timing_Table(std::unique_ptr<Stop_Watch> clock) : clock_(std::move(clock)) {
  reset();
}

// Restarting the clock makes the new root start near 0. The old tree is replaced, and current_
// moves to the new root.
void Timing_Table::reset() {
  clock_->start();
  std::lock_guard lock(timing_mutex);
  root_ = std::make_shared<Timing>();
  root_->name = "root";
  root_->start = clock_->elapsed();
  current_ = root_.get();
}

// The caller must hold the returned pointer for as long as the scope lasts; discarding it at once
// destroys the Scope_Timer and closes the scope immediately.
std::shared_ptr<Timing_Table::Scope_Timer> Timing_Table::scope_timer(
    const std::string& name, int64_t workload, std::unique_ptr<Stop_Watch> own_stop_watch,
    double reference_bandwidth) {
  std::lock_guard lock(timing_mutex);
  auto node = std::make_shared<Timing>();
  node->workload = workload;
  node->reference_bandwidth = reference_bandwidth;
  node->start = clock_->elapsed();
  node->name = name;
  node->parent = current_;
  current_->children.push_back(node);
  current_ = node.get();
  return std::make_shared<Scope_Timer>(std::move(node), clock_.get(), this,
                                       std::move(own_stop_watch));
}

// Moves current_ up one level without stamping an end time. At the root it does nothing, so extra
// calls cannot climb above it.
void Timing_Table::leave_scope() {
  std::lock_guard lock(timing_mutex);
  if (current_->parent != nullptr) {
    current_ = current_->parent;
  }
}

// The root's end is now, so the total is the time since reset, and every percentage in the table
// is a share of it.
std::string Timing_Table::report() {
  std::lock_guard lock(timing_mutex);
  root_->end = clock_->elapsed();
  const double total = root_->end;

  std::ostringstream out;
  out << std::fixed;
  // The 27-wide heading spans the exclusive column plus its percentage: 17 + " (" + 6 + "%)" = 27.
  out << "\n\n"
      << std::string(7 + 2 + 60, ' ') << std::right << std::setw(27) << "duration (s)"
      << std::setw(16) << "dedicated (s)" << std::setw(17) << "workload (gb)" << std::setw(17)
      << "bandwidth (gb/s)"
      << "\n";
  write_rows(out, *root_, 0, total);
  // The footer reads the clock again for its start column, then prints the total time and the
  // workload summed over the whole tree.
  out << std::string(152, '-') << "\n"
      << std::left << std::setw(7) << std::setprecision(4) << clock_->elapsed() << "  "
      << std::string(60, ' ') << std::right << std::setw(17) << total << " (100.00%)"
      << std::string(16, ' ') << std::setw(17) << static_cast<double>(total_workload(*root_)) * 1e-9
      << "\n\n";
  return out.str();
}

}  // namespace brel
