// Threads that run one event loop (an Asio io_context) and may also block in its handlers.
//
// The connection loop reads requests in the event loop and then handles each one with blocking
// reads and writes on the thread that read it, which saves a hand-off per request. While a
// handler blocks, its thread cannot run the loop, so it says so with a Blocking scope: when no
// free thread would be left, another one is started; when the scope ends and more threads are
// free than wanted, the thread leaves once its handler returns.
//
//   net::io_context ioc;
//   LoopThreads threads(ioc, 4);
//   threads.Start();
//   ... in a handler:  { LoopThreads::Blocking b(threads); HandleWithBlockingCalls(); }
//   threads.Stop();  // after the last handler: stops the loop and joins every thread
#pragma once

#include <utility>  // before asio: GCC 12 in C++20 mode needs it first

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "utils/mutex.h"

namespace orvane::http {

class LoopThreads {
 public:
  // `free_threads` threads wait in the loop at the start; up to twice as many are kept free
  // after a busy spell before the extra ones leave.
  LoopThreads(boost::asio::io_context& ioc, size_t free_threads);
  ~LoopThreads() { Stop(); }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  void Start();
  // Stops the loop and joins every thread; pending handlers are not run. Not from a loop thread.
  void Stop();
  // Joins the threads that have left; the connection loop's reaper calls it now and then.
  void JoinRetired();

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

  boost::asio::io_context& ioc_;
  const size_t free_threads_;
  const size_t max_free_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  std::atomic<size_t> running_{0};  // changed under mu_ only
  std::atomic<size_t> blocked_{0};

  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> retired_ GUARDED_BY(mu_);
};

}  // namespace orvane::http
