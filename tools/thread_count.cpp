#include "thread_count.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "control_groups.h"

namespace lumbrix {

namespace {

// The processors of the process's affinity; the machine's where the system cannot say.
int64_t allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
  return static_cast<int64_t>(std::thread::hardware_concurrency());
}

}  // namespace

int64_t default_thread_count(int64_t allowed, std::optional<int64_t> quota) {
  return std::max<int64_t>(1, std::min(allowed, quota.value_or(allowed)));
}

int64_t default_thread_count() {
  return default_thread_count(allowed_processors(), processor_quota(own_control_groups()));
}

}  // namespace lumbrix
