/*
 * One thread sleeps until the earliest entry of a time-ordered map is due, then runs it with the
 * mutex released. Scheduling and cancelling edit that map under the mutex. Cancelling also waits
 * out a call already under way, matched by its id.
 */
#include "process/timer_service.h"

#include "utils/deadline.h"

namespace orvane::process {

TimerService::Handle& TimerService::Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Cancel();
    s_ = std::exchange(o.s_, nullptr);
    key_ = o.key_;
  }
  return *this;
}

void TimerService::Handle::Cancel() {
  if (s_ == nullptr) return;
  std::exchange(s_, nullptr)->cancel(key_);
}

TimerService::TimerService() : thread_([this] { run(); }) {}

TimerService::~TimerService() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    due_.clear();
  }
  due_cv_.SignalAll();
  thread_.join();
}

TimerService::Handle TimerService::Schedule(Clock::duration after, std::function<void()> fn) {
  MutexLock lock(&mu_);
  // The id keeps keys distinct when two calls fall due at the same instant.
  const Handle::Key key{utils::SaturatingAdd(Clock::now(), after), next_id_++};
  auto [it, added] = due_.emplace(key, std::move(fn));
  if (it == due_.begin()) due_cv_.Signal();
  return Handle(this, key);
}

void TimerService::cancel(const Handle::Key& key) {
  MutexLock lock(&mu_);
  due_.erase(key);
  // A function that cancels its own call must not wait for itself.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  while (running_ == key.second) done_cv_.Wait();
}

void TimerService::run() {
  MutexLock lock(&mu_);
  while (!stopping_) {
    if (due_.empty()) {
      due_cv_.Wait();
      continue;
    }
    auto first = due_.begin();
    if (first->first.first > Clock::now()) {
      due_cv_.WaitUntil(first->first.first);
      continue;
    }
    // The entry leaves due_ and running_ is set under one lock, so cancel() sees the call as
    // either pending or running; unlocking then lets fn schedule or cancel without deadlock.
    std::function<void()> fn = std::move(first->second);
    running_ = first->first.second;
    due_.erase(first);
    mu_.Unlock();
    fn();
    mu_.Lock();
    running_ = 0;
    done_cv_.SignalAll();
  }
}

}  // namespace orvane::process
