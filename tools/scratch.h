#pragma once

// Memory kept from one use to the next, grown to the most any use has asked of it. It is never
// cleared, so that a page is touched only when a use writes to it: each use writes what it reads.

#include <cstddef>
#include <memory>

namespace lumbrix {

template <class T>
class Scratch {
 public:
  // Room for at least `count` elements, their values whatever a use before left.
  T* at_least(size_t count) {
    if (count > size_) {
      memory_.reset();  // the old room goes before the new is made
      memory_.reset(new T[count]);
      size_ = count;
    }
    return memory_.get();
  }
  T* get() const { return memory_.get(); }

 private:
  std::unique_ptr<T[]> memory_;
  size_t size_ = 0;
};

}  // namespace lumbrix
