#include "database/derivation_slots.h"

#include <algorithm>
#include <thread>

namespace orvane::database {

const ErrorKind ErrDerivationBusy{"too many password checks at once"};

DerivationSlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release();
}

DerivationSlots::DerivationSlots(int limit, std::chrono::milliseconds wait)
    : limit_(std::max(limit, 1)), wait_(wait) {}

Result<DerivationSlots::Slot> DerivationSlots::Acquire() {
  MutexLock lock(&mu_);
  const auto until = std::chrono::steady_clock::now() + wait_;
  while (held_ >= limit_) {
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(ErrDerivationBusy, "too many password checks at once");
    }
    freed_.WaitUntil(until);
  }
  ++held_;
  return Slot(this);
}

void DerivationSlots::Release() {
  MutexLock lock(&mu_);
  --held_;
  freed_.Signal();
}

int DerivationSlots::limit() const {
  MutexLock lock(&mu_);
  return limit_;
}

void DerivationSlots::Configure(int limit, std::chrono::milliseconds wait) {
  MutexLock lock(&mu_);
  limit_ = std::max(limit, 1);
  wait_ = wait;
  // A raised bound lets waiters in at once.
  freed_.SignalAll();
}

DerivationSlots& DerivationSlots::Process() {
  static DerivationSlots slots(DefaultLimit(), kDefaultWait);
  return slots;
}

int DerivationSlots::DefaultLimit() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

}  // namespace orvane::database
