// One-shot signals between the worker that runs a job and the threads that wait for it or end
// it early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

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
    return cv_.wait_for(lock, d, [this] { return done_; });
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

// A cancellation that fires at most once and then runs its hook (killing a process). The hook
// runs under the signal's own lock, so after Disarm() returns it can no longer be running or
// start: the object it refers to may then go.
class CancelSignal {
 public:
  void Cancel() {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (hook_) hook_();
  }
  bool Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // Binds the hook; when the signal has already fired, the hook runs at once.
  void Arm(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
    if (cancelled_) hook_();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    hook_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> hook_;
};

}  // namespace orvane::taskman
