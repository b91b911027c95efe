#pragma once

// How many threads a render takes when the command line does not say.

#include <cstdint>
#include <optional>

namespace lumbrix {

// The processors the process may run on (its affinity), no more than its control groups' CPU
// quota allows (control_groups.h): threads beyond the quota only wait for time it has used up,
// and every pass of a parallel loop waits for its slowest thread. At least 1.
int64_t default_thread_count(int64_t allowed, std::optional<int64_t> quota);
int64_t default_thread_count();

}  // namespace lumbrix
