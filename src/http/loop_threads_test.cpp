// The event loop's threads: started only once the loop has work, another one when every thread
// blocks, the surplus leaving afterwards.
#include "http/loop_threads.h"

#include <boost/asio/post.hpp>
#include <future>

#include <gtest/gtest.h>

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

// Calls CheckStalled as the server's watcher does until `done` holds (bounded).
template <class Done>
bool WatchUntil(LoopThreads& threads, Done done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    threads.CheckStalled();
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A watcher that looks before the loop has started must not start a thread: one started then
// would find no work, stop the loop and leave it with no thread at all.
TEST(LoopThreadsTest, WatchingBeforeTheStartStartsNothing) {
  boost::asio::io_context ioc;
  LoopThreads threads(ioc, 1);
  for (int i = 0; i < 3; ++i) threads.CheckStalled();
  EXPECT_EQ(threads.Threads(), 0u);
  threads.Start();
  std::promise<void> ran;
  boost::asio::post(ioc, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  threads.Stop();
}

TEST(LoopThreadsTest, ABlockedLoopGetsAThreadAndTheSurplusLeaves) {
  boost::asio::io_context ioc;
  LoopThreads threads(ioc, 1, 20ms);
  threads.Start();
  std::promise<void> second_ran;
  std::shared_future<void> released = second_ran.get_future().share();
  std::atomic<bool> first_done{false};
  boost::asio::post(ioc, [&] {
    LoopThreads::Blocking blocking(threads);
    // Bounded: a loop that never gets another thread fails the check below, not the run.
    released.wait_for(20s);
    first_done = true;
  });
  boost::asio::post(ioc, [&] { second_ran.set_value(); });
  EXPECT_TRUE(WatchUntil(threads, [&] { return first_done.load(); }));
  EXPECT_EQ(threads.Threads(), 2u);
  EXPECT_TRUE(WatchUntil(threads, [&] {
    threads.JoinRetired();
    return threads.Threads() == 1;
  }));
  threads.Stop();
}

}  // namespace
}  // namespace orvane::http
