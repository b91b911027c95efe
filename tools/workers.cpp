/*
 * Runs an indexed job across a fixed set of threads plus the caller. run publishes the job under
 * the mutex and bumps generation_, which wakes every worker in loop; all of them, caller included,
 * take indices from the shared atomic next_ in work. Each worker decrements busy_ when done, and
 * run waits on done_ until it reaches zero.
 */
#include "workers.h"

#include <algorithm>

namespace lumbrix {

Workers::Workers(int64_t count) : count_(std::max<int64_t>(1, count)) {
  // The caller is the last worker: a count of 4 starts 3 threads.
  threads_.reserve(static_cast<size_t>(count_ - 1));
  try {
    for (int64_t i = 1; i < count_; ++i) {
      threads_.emplace_back([this] { loop(); });
    }
  } catch (...) {
    // A thread the system will not start (no memory for its stack): the ones started end
    // before the failure goes on.
    stop();
    throw;
  }
}

Workers::~Workers() {
  stop();
}

void Workers::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void Workers::work() {
  // Once a call has thrown no new index is taken; calls already running finish.
  while (!failed_.load(std::memory_order_acquire)) {
    const int64_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_) {
      return;
    }
    try {
      (*job_)(i);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) {
        failure_ = std::current_exception();
      }
      failed_.store(true, std::memory_order_release);
    }
  }
}

void Workers::loop() {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Comparing generation_ with the last one seen ignores spurious wakes, so each thread takes
    // each job once.
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) {
      return;
    }
    seen = generation_;
    lock.unlock();
    work();
    lock.lock();
    if (--busy_ == 0) {
      done_.notify_one();
    }
  }
}

void Workers::run(int64_t n, const std::function<void(int64_t)>& job) {
  if (n <= 0) {
    return;
  }
  // With no threads or one index, the job runs inline and its exception leaves run directly.
  if (threads_.empty() || n == 1) {
    for (int64_t i = 0; i < n; ++i) {
      job(i);
    }
    return;
  }
  {
    // The fields are set under the mutex the workers wait on, before generation_ moves, so a woken
    // thread sees the whole job.
    const std::lock_guard lock(mutex_);
    job_ = &job;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    busy_ = static_cast<int64_t>(threads_.size());
    ++generation_;
  }
  wake_.notify_all();
  work();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
  if (failure_) {
    std::exception_ptr failure = nullptr;
    // The swap clears failure_, so the next run starts without it.
    std::swap(failure, failure_);
    std::rethrow_exception(failure);
  }
}

}  // namespace lumbrix
