// Backing off log-in attempts after repeated failures, per account and per client address, so
// that passwords cannot be guessed at the speed of the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "utils/mutex.h"

namespace orvane::api {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Failures of a key (an account or an address) before its attempts must wait.
    int free_failures = 5;
    // The wait after the last free failure; each further failure doubles it, up to max_wait.
    std::chrono::seconds first_wait{1};
    std::chrono::seconds max_wait{300};
    // A key whose last failure is this old starts over.
    std::chrono::seconds forget_after{900};
    // Keys kept per kind; when full, expired keys go first, then those with the fewest
    // failures, so that a flood of new names cannot wipe out the count of one under attack.
    size_t capacity = 10000;
  };

  // One admitted attempt. Ending it without Failed or Succeeded (an error before the
  // password was decided) counts as neither.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void Failed(Clock::time_point now);
    // Clears the account's count; the address keeps its count (one good account must not
    // buy an address fresh guesses at others).
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string account, std::string address)
        : throttle_(throttle), account_(std::move(account)), address_(std::move(address)) {}
    LoginThrottle* throttle_;  // nullptr once ended
    std::string account_;
    std::string address_;
  };

  // How long a refused attempt must wait before the next (whole seconds, at least 1).
  struct RetryAfter {
    std::chrono::seconds wait;
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options options) : options_(options) {}

  // Admits the attempt, or says how long to wait: while either key waits out its window, and,
  // once a key is past its free failures, while another attempt of that key is undecided (so
  // that a burst sent at the end of a window gets one guess, not one per connection).
  std::variant<Attempt, RetryAfter> Admit(std::string_view account, std::string_view address,
                                          Clock::time_point now) EXCLUDES(mu_);

  // Keys kept now, accounts plus addresses.
  size_t Size() const EXCLUDES(mu_);

 private:
  struct Entry {
    int failures = 0;
    int pending = 0;  // admitted attempts not yet decided
    Clock::time_point last_failure{};
    Clock::time_point blocked_until{};
  };
  using Table = std::unordered_map<std::string, Entry>;

  // The wait before an attempt of this entry; zero when it may go ahead.
  std::chrono::seconds Wait(const Entry& e, Clock::time_point now) const;
  bool Expired(const Entry& e, Clock::time_point now) const;
  // The entry of key, made when missing; nullptr when the table is full of undecided keys.
  Entry* Slot(Table& table, const std::string& key, Clock::time_point now);
  void Forget(Table& table, const std::string& key);
  void End(const Attempt& a, bool failed, bool succeeded, Clock::time_point now) EXCLUDES(mu_);

  const Options options_;
  mutable Mutex mu_;
  Table accounts_ GUARDED_BY(mu_);
  Table addresses_ GUARDED_BY(mu_);
};

}  // namespace orvane::api
