#include "api/login_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

LoginThrottle::Options Small() {
  LoginThrottle::Options o;
  o.free_failures = 3;
  o.first_wait = 1s;
  o.max_wait = 4s;
  o.forget_after = 60s;
  o.capacity = 100;
  return o;
}

// The wait Admit answers; 0 when admitted (the attempt then fails or succeeds at once).
enum class Outcome { kFail, kSucceed, kUndecided };
int Try(LoginThrottle& t, const std::string& account, const std::string& address,
        Clock::time_point now, Outcome outcome = Outcome::kFail) {
  auto admitted = t.Admit(account, address, now);
  if (auto* refused = std::get_if<LoginThrottle::RetryAfter>(&admitted)) {
    return static_cast<int>(refused->wait.count());
  }
  auto& attempt = std::get<LoginThrottle::Attempt>(admitted);
  if (outcome == Outcome::kFail) attempt.Failed(now);
  if (outcome == Outcome::kSucceed) attempt.Succeeded();
  return 0;
}

TEST(LoginThrottle, WaitsDoubleAfterTheFreeFailuresUpToTheCap) {
  LoginThrottle t(Small());
  const Clock::time_point t0{};
  struct Step {
    Clock::duration at;
    int wait;  // expected answer of a failing attempt at that time
  };
  const Step steps[] = {
      {0s, 0}, {0s, 0},     {0s, 0},     // the free failures; the third opens a 1 s window
      {0s, 1}, {500ms, 1},  {999ms, 1},  // refused while it lasts (rounded up)
      {1s, 0},                           // the fourth failure: 2 s
      {1s, 2}, {2500ms, 1}, {3s, 0},     // the fifth: 4 s
      {3s, 4}, {7s, 0},                  // the sixth: still 4 s, the cap
      {7s, 4}, {11s, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0 + s.at), s.wait)
        << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms";
  }
}

TEST(LoginThrottle, AccountsAndAddressesCountSeparately) {
  LoginThrottle t(Small());
  const Clock::time_point t0{};
  // One account guessed from three addresses.
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    EXPECT_EQ(Try(t, "alice", address, t0), 0);
  }
  EXPECT_EQ(Try(t, "alice", "10.0.0.4", t0, Outcome::kSucceed), 1);  // even the right password
  EXPECT_EQ(Try(t, "bob", "10.0.0.4", t0, Outcome::kSucceed), 0);

  // One address guessing three accounts.
  for (const char* account : {"carol", "dave", "erin"}) {
    EXPECT_EQ(Try(t, account, "10.0.0.9", t0), 0);
  }
  EXPECT_EQ(Try(t, "frank", "10.0.0.9", t0, Outcome::kSucceed), 1);

  // A log-in clears the account's count, not the address's.
  EXPECT_EQ(Try(t, "alice", "10.0.0.5", t0 + 1s, Outcome::kSucceed), 0);
  EXPECT_EQ(Try(t, "alice", "10.0.0.5", t0 + 1s), 0);
  EXPECT_EQ(Try(t, "frank", "10.0.0.9", t0 + 1s, Outcome::kSucceed), 0);
  EXPECT_EQ(Try(t, "grace", "10.0.0.9", t0 + 1s), 0);  // the address's fourth failure
  EXPECT_EQ(Try(t, "grace", "10.0.0.9", t0 + 1s), 2);
}

TEST(LoginThrottle, PastTheFreeFailuresOneAttemptAtATime) {
  LoginThrottle t(Small());
  const Clock::time_point t0{};
  // Before: as many at once as failures are left.
  std::vector<LoginThrottle::Attempt> burst;
  for (int i = 0; i < 3; ++i) {
    auto a = t.Admit("alice", "10.0.0.1", t0);
    ASSERT_TRUE(std::holds_alternative<LoginThrottle::Attempt>(a)) << i;
    burst.push_back(std::move(std::get<LoginThrottle::Attempt>(a)));
  }
  for (auto& a : burst) a.Failed(t0);
  burst.clear();

  // After the window: one guess for a burst of connections.
  auto first = t.Admit("alice", "10.0.0.2", t0 + 1s);
  ASSERT_TRUE(std::holds_alternative<LoginThrottle::Attempt>(first));
  EXPECT_EQ(Try(t, "alice", "10.0.0.3", t0 + 1s), 1);
  std::get<LoginThrottle::Attempt>(first).Failed(t0 + 1s);
  EXPECT_EQ(Try(t, "alice", "10.0.0.3", t0 + 1s), 2);
}

TEST(LoginThrottle, AnAttemptEndedWithoutOutcomeCountsAsNeither) {
  LoginThrottle t(Small());
  const Clock::time_point t0{};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0, Outcome::kUndecided), 0);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0), 0);
  EXPECT_EQ(t.Size(), 2u);
}

TEST(LoginThrottle, CountsAreForgottenAfterAQuietTime) {
  LoginThrottle t(Small());
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0), 0);
  EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0 + 59s), 0);  // the fourth failure
  EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0 + 59s), 2);
  EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0 + 59s + 60s), 0);  // started over
  EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0 + 59s + 60s), 0);
}

TEST(LoginThrottle, StaysBoundedAndKeepsTheKeysUnderAttack) {
  LoginThrottle::Options o = Small();
  o.capacity = 8;
  LoginThrottle t(o);
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Try(t, "alice", "10.0.0.1", t0), 0);
  // A flood of names and addresses, each failing once.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(Try(t, "user" + std::to_string(i), "10.1." + std::to_string(i), t0 + 10ms), 0);
    ASSERT_LE(t.Size(), 2 * o.capacity);
  }
  EXPECT_EQ(Try(t, "alice", "10.0.0.2", t0 + 10ms), 1);
  EXPECT_EQ(Try(t, "bob", "10.0.0.1", t0 + 10ms), 1);

  // An account name of any length takes the same room.
  EXPECT_EQ(Try(t, std::string(1 << 20, 'x'), "10.2.0.1", t0 + 20ms), 0);
}

}  // namespace
}  // namespace orvane::api
