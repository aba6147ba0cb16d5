// A bound on the slow key derivations (password digests) running at once. Each scrypt check
// takes tens of MiB for its whole run, so without a bound a burst of log-ins costs memory in
// proportion to the burst; with it, memory stays within the limit times one derivation.
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/mutex.h"
#include "utils/result.h"

namespace orvane::database {

// The error of a derivation that found no free slot within its wait; callers answer "try again
// later" rather than "wrong password".
extern const ErrorKind ErrDerivationBusy;

class DerivationSlots {
 public:
  // One slot held until destruction (or until moved from).
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class DerivationSlots;
    explicit Slot(DerivationSlots* owner) : owner_(owner) {}
    DerivationSlots* owner_;
  };

  // limit below 1 is taken as 1.
  DerivationSlots(int limit, std::chrono::milliseconds wait);

  // A slot, waiting up to the wait for one to come free; ErrDerivationBusy after that.
  Result<Slot> Acquire() EXCLUDES(mu_);

  int limit() const EXCLUDES(mu_);
  // Changes the bound and the wait; slots held now stay held.
  void Configure(int limit, std::chrono::milliseconds wait) EXCLUDES(mu_);

  // The one bound of this process, taken by every password digest and check.
  static DerivationSlots& Process();
  // The process's default bound: one derivation per core, between 2 and 8 (more than one per
  // core gains no speed, only memory).
  static int DefaultLimit();
  static constexpr std::chrono::milliseconds kDefaultWait{1000};

 private:
  void Release() EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar freed_{&mu_};
  int limit_ GUARDED_BY(mu_);
  int held_ GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds wait_ GUARDED_BY(mu_);
};

}  // namespace orvane::database
