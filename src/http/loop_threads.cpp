#include "http/loop_threads.h"

#include <algorithm>
#include <cstddef>
#include <system_error>

#include <boost/asio/post.hpp>

namespace orvane::http {

namespace {
// Set on a loop thread that is to leave once its current handler returns.
thread_local bool t_leave = false;
}  // namespace

LoopThreads::LoopThreads(boost::asio::io_context& ioc, size_t free_threads,
                         std::chrono::milliseconds retire_after)
    : ioc_(ioc), free_threads_(std::max<size_t>(free_threads, 1)), retire_after_(retire_after) {}

void LoopThreads::Start() {
  MutexLock l(&mu_);
  stopped_ = false;
  work_.emplace(ioc_.get_executor());
  while (running_.load() < free_threads_) {
    size_t before = running_.load();
    Spawn();
    if (running_.load() == before) break;  // out of threads: serve with what runs
  }
}

void LoopThreads::Stop() {
  std::list<std::thread> threads;
  {
    MutexLock l(&mu_);
    stopped_ = true;
    work_.reset();
    ioc_.stop();
    threads.swap(threads_);
    retired_.clear();
  }
  for (std::thread& t : threads) t.join();
  running_.store(0);
  ioc_.restart();
}

void LoopThreads::JoinRetired() {
  std::list<std::thread> leaving;
  {
    MutexLock l(&mu_);
    for (std::thread::id id : retired_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) leaving.splice(leaving.end(), threads_, it);
    }
    retired_.clear();
  }
  for (std::thread& t : leaving) t.join();  // each has left its loop: the join is short
}

void LoopThreads::Spawn() {
  if (stopped_) return;
  try {
    threads_.emplace_back([this] { Run(); });
    running_.fetch_add(1);
  } catch (const std::system_error&) {
    // Out of threads: the loop goes on once a blocked handler returns.
  }
}

void LoopThreads::Run() {
  while (!t_leave && ioc_.run_one() > 0) {
  }
  if (t_leave) {
    MutexLock l(&mu_);
    retired_.push_back(std::this_thread::get_id());
  }
}

void LoopThreads::Leave() {
  MutexLock l(&mu_);
  if (Free() > static_cast<ptrdiff_t>(free_threads_)) {
    running_.fetch_sub(1);
    t_leave = true;  // this thread, once this handler returns
  }
}

ptrdiff_t LoopThreads::Free() const {
  // Signed: more handlers may block than threads run when a thread could not be started.
  return static_cast<ptrdiff_t>(running_.load()) - static_cast<ptrdiff_t>(blocked_.load());
}

void LoopThreads::EnterBlocking() {
  entries_.fetch_add(1);
  blocked_.fetch_add(1);
}

void LoopThreads::LeaveBlocking() { blocked_.fetch_sub(1); }

void LoopThreads::CheckStalled() {
  const uint64_t entries = entries_.load();
  // Every thread blocked, and in the same handlers as at the last check: the loop stands still.
  if (Free() <= 0 && entries == checked_entries_) {
    MutexLock l(&mu_);
    if (Free() <= 0) Spawn();
  }
  checked_entries_ = entries;
  // More threads free than wanted at every check for a while: one of them leaves. The request
  // to leave is a handler, so that a free thread takes it.
  const auto now = std::chrono::steady_clock::now();
  if (Free() <= static_cast<ptrdiff_t>(free_threads_)) {
    surplus_since_.reset();
  } else if (!surplus_since_) {
    surplus_since_ = now;
  } else if (now - *surplus_since_ >= retire_after_) {
    surplus_since_.reset();
    boost::asio::post(ioc_, [this] { Leave(); });
  }
}

}  // namespace orvane::http
