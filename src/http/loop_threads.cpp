#include "http/loop_threads.h"

#include <algorithm>
#include <cstddef>
#include <system_error>

namespace orvane::http {

namespace {
// Set on a loop thread whose handler found more threads free than wanted: it leaves as soon as
// that handler returns.
thread_local bool t_leave = false;
}  // namespace

LoopThreads::LoopThreads(boost::asio::io_context& ioc, size_t free_threads)
    : ioc_(ioc),
      free_threads_(std::max<size_t>(free_threads, 1)),
      max_free_(2 * std::max<size_t>(free_threads, 1)) {}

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

void LoopThreads::EnterBlocking() {
  size_t blocked = blocked_.fetch_add(1) + 1;
  if (blocked < running_.load()) return;
  MutexLock l(&mu_);
  if (blocked_.load() >= running_.load()) Spawn();
}

void LoopThreads::LeaveBlocking() {
  // Signed: more handlers may block than threads run when a thread could not be started.
  auto free = [this] {
    return static_cast<ptrdiff_t>(running_.load()) - static_cast<ptrdiff_t>(blocked_.load());
  };
  blocked_.fetch_sub(1);
  if (free() <= static_cast<ptrdiff_t>(max_free_)) return;
  MutexLock l(&mu_);
  if (free() > static_cast<ptrdiff_t>(max_free_)) {
    running_.fetch_sub(1);
    t_leave = true;
  }
}

}  // namespace orvane::http
