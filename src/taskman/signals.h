// The one-shot signal between the worker that runs a job and the threads that wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "utils/deadline.h"

namespace orvane::taskman {

// Signalled once; any number of threads wait for it.
class DoneSignal {
 public:
  void Signal() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  // True when the signal came within d.
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    const auto until = utils::SaturatingAdd(std::chrono::steady_clock::now(), d);
    return cv_.wait_until(lock, until, [this] { return done_; });
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace orvane::taskman
