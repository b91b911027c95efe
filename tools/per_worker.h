#pragma once

// Objects a worker uses for one piece of work at a time and keeps for the next (a decoder with
// its buffers): as many are made as workers use them at once, and each is used by one at a time.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumbrix {

template <class T>
class Per_Worker {
 public:
  explicit Per_Worker(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

  // Calls `work` with an object no other call is using.
  template <class Work>
  auto with(Work&& work) {
    std::unique_ptr<T> object;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        object = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!object) {
      object = make_();
    }
    struct Give_Back {
      Per_Worker& owner;
      std::unique_ptr<T>& object;
      ~Give_Back() {
        const std::lock_guard<std::mutex> lock(owner.mutex_);
        owner.idle_.push_back(std::move(object));
      }
    } give_back{*this, object};
    return work(*object);
  }

 private:
  std::function<std::unique_ptr<T>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace lumbrix
