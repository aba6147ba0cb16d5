// Calls functions at given times, all on one thread of its own: many timers that are mostly
// cancelled before they fire (a job's time limit) cost no thread each.
//
//   process::TimerService timers;
//   process::TimerService::Handle h = timers.Schedule(5s, [&] { ... });
//   h.Cancel();  // or drop h: the function is not called any more, nor running, afterwards
//
// The functions run one after another on the service's thread: they must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "utils/mutex.h"

namespace orvane::process {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  // One scheduled call; cancels it when dropped. Empty when default-made or moved from.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& o) noexcept { *this = std::move(o); }
    Handle& operator=(Handle&& o) noexcept;
    ~Handle() { Cancel(); }

    // Makes sure the function is not called from now on; when it is running on the service's
    // thread, waits until it has returned (unless called from that function itself).
    void Cancel();

   private:
    friend class TimerService;
    using Key = std::pair<Clock::time_point, std::uint64_t>;
    Handle(TimerService* s, Key key) : s_(s), key_(key) {}

    TimerService* s_ = nullptr;
    Key key_{};
  };

  TimerService();
  // Drops the calls still due and joins the thread. Handles must not outlive the service.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Calls fn once, `after` from now.
  [[nodiscard]] Handle Schedule(Clock::duration after, std::function<void()> fn) EXCLUDES(mu_);

 private:
  void cancel(const Handle::Key& key) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar due_cv_{&mu_};   // the earliest time changed, or the service stops
  CondVar done_cv_{&mu_};  // a call returned
  std::map<Handle::Key, std::function<void()>> due_ GUARDED_BY(mu_);  // earliest first
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::uint64_t running_ GUARDED_BY(mu_) = 0;  // the id of the call under way, 0 for none
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once the rest exists
};

}  // namespace orvane::process
