#include "database/derivation_slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace orvane::database {
namespace {

using std::chrono::milliseconds;

TEST(DerivationSlots, RefusesBeyondTheLimitUntilASlotIsFreed) {
  DerivationSlots slots(2, milliseconds(0));
  std::vector<DerivationSlots::Slot> held;
  for (int i = 0; i < 2; ++i) {
    auto s = slots.Acquire();
    ASSERT_TRUE(s.has_value());
    held.push_back(std::move(*s));
  }
  auto refused = slots.Acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrDerivationBusy));
  held.pop_back();
  EXPECT_TRUE(slots.Acquire().has_value());
}

TEST(DerivationSlots, AWaiterGetsTheSlotThatIsFreed) {
  DerivationSlots slots(1, milliseconds(600000));
  std::optional<DerivationSlots::Slot> first;
  {
    auto s = slots.Acquire();
    ASSERT_TRUE(s.has_value());
    first.emplace(std::move(*s));
  }
  std::thread waiter([&] { EXPECT_TRUE(slots.Acquire().has_value()); });
  first.reset();
  waiter.join();
}

TEST(DerivationSlots, LimitsBelowOneMeanOne) {
  for (int limit : {0, -3}) {
    DerivationSlots slots(limit, milliseconds(0));
    EXPECT_EQ(slots.limit(), 1);
    auto s = slots.Acquire();
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(slots.Acquire().has_value());
  }
}

TEST(DerivationSlots, ARaisedLimitAdmitsMore) {
  DerivationSlots slots(1, milliseconds(0));
  auto a = slots.Acquire();
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(slots.Acquire().has_value());
  slots.Configure(2, milliseconds(0));
  EXPECT_TRUE(slots.Acquire().has_value());
}

}  // namespace
}  // namespace orvane::database
