#pragma once

// Whether an exception says the system had no memory to give.

#include <exception>
#include <new>
#include <system_error>

namespace lumbrix {

// std::bad_alloc, or a system error of ENOMEM, or of EAGAIN: a thread whose stack could not be
// mapped.
inline bool is_out_of_memory(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    return true;
  }
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system != nullptr && (system->code() == std::errc::not_enough_memory ||
                               system->code() == std::errc::resource_unavailable_try_again);
}

}  // namespace lumbrix
