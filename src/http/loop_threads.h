// Threads that run one event loop (an Asio io_context) and may also block in its handlers.
//
// The connection loop reads requests in the event loop and then handles each one with blocking
// reads and writes on the thread that read it, which saves a hand-off per request. While a
// handler runs, its thread cannot run the loop, so it says so with a Blocking scope. Most
// handlers are short, and starting a thread for each would cost more than they do; instead a
// watcher calls CheckStalled now and then, and a loop whose every thread has been in the same
// handlers since the last check gets another thread. When more threads than wanted have been
// free for a while, the watcher asks one of them to leave.
//
//   net::io_context ioc;
//   LoopThreads threads(ioc, 4);
//   threads.Start();
//   ... in a handler:  { LoopThreads::Blocking b(threads); HandleWithBlockingCalls(); }
//   ... every millisecond or so, from one watcher thread:  threads.CheckStalled();
//   threads.Stop();  // after the last handler: stops the loop and joins every thread
#pragma once

#include <utility>  // before asio: GCC 12 in C++20 mode needs it first

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "utils/mutex.h"

namespace orvane::http {

class LoopThreads {
 public:
  // `free_threads` threads wait in the loop at the start and stay; threads beyond them leave
  // once more than that many have been free for `retire_after`.
  LoopThreads(boost::asio::io_context& ioc, size_t free_threads,
              std::chrono::milliseconds retire_after = std::chrono::seconds(2));
  ~LoopThreads() { Stop(); }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  void Start();
  // Stops the loop and joins every thread; pending handlers are not run. Not from a loop thread.
  void Stop();
  // Joins the threads that have left; the connection loop's reaper calls it now and then.
  void JoinRetired();
  // Starts another thread when the loop has stood still since the last call; asks a surplus
  // thread to leave. One caller only.
  void CheckStalled();

  // Threads now running (free or blocked).
  size_t Threads() const { return running_.load(); }

  class Blocking {
   public:
    explicit Blocking(LoopThreads& pool) : pool_(pool) { pool_.EnterBlocking(); }
    ~Blocking() { pool_.LeaveBlocking(); }
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    LoopThreads& pool_;
  };

 private:
  void EnterBlocking();
  void LeaveBlocking();
  void Spawn() REQUIRES(mu_);
  void Run();
  // A handler: the thread that runs it leaves the loop afterwards, if still surplus.
  void Leave();
  ptrdiff_t Free() const;

  boost::asio::io_context& ioc_;
  const size_t free_threads_;
  const std::chrono::milliseconds retire_after_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  std::atomic<size_t> running_{0};  // changed under mu_ only
  std::atomic<size_t> blocked_{0};
  std::atomic<uint64_t> entries_{0};  // Blocking scopes entered so far
  // CheckStalled's caller's only: entries_ at the last call, and since when threads are surplus.
  uint64_t checked_entries_ = 0;
  std::optional<std::chrono::steady_clock::time_point> surplus_since_;

  Mutex mu_;
  // Not started yet, or stopped: no thread may be started (one started before the work guard
  // would find the loop without work, stop it and leave it without threads).
  bool stopped_ GUARDED_BY(mu_) = true;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> retired_ GUARDED_BY(mu_);
};

}  // namespace orvane::http
