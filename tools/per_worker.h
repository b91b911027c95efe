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
    T* object = take();
    struct Give_Back {
      Per_Worker& owner;
      T* object;
      ~Give_Back() {
        const std::lock_guard<std::mutex> lock(owner.mutex_);
        owner.idle_.push_back(object);  // within the room reserved when it was made
      }
    } give_back{*this, object};
    return work(*object);
  }

 private:
  T* take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        T* object = idle_.back();
        idle_.pop_back();
        return object;
      }
    }
    std::unique_ptr<T> made = make_();
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.reserve(all_.size() + 1);
    all_.push_back(std::move(made));
    return all_.back().get();
  }

  std::function<std::unique_ptr<T>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> all_;
  std::vector<T*> idle_;
};

}  // namespace lumbrix
