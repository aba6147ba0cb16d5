/*
 * Keeps two tables of failure counts, one by hashed account name and one by client address, and
 * decides from both whether a log-in attempt may go ahead. Admit counts an attempt as pending
 * under both keys and hands out an Attempt, whose end, by outcome or by destruction, comes back
 * through End once. Failures lengthen the wait of a key, and entries with neither failures nor
 * pending attempts are dropped. mu_ guards both tables; Wait, Expired, Slot and Forget run with it
 * held.
 */
#include "api/login_throttle.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "database/crypto.h"

namespace orvane::api {

namespace {

// Account names come from request bodies: keep them at a fixed size.
std::string AccountKey(std::string_view account) { return database::Sha256(account); }

}  // namespace

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(other.throttle_),
      account_(std::move(other.account_)),
      address_(std::move(other.address_)) {
  // Admit moves its Attempt into the variant while mu_ is still held; were the source not
  // disarmed, its destructor would call End there and lower pending a second time.
  other.throttle_ = nullptr;
}

LoginThrottle::Attempt::~Attempt() {
  if (throttle_ != nullptr) throttle_->End(*this, false, false, Clock::now());
}

void LoginThrottle::Attempt::Failed(Clock::time_point now) {
  if (throttle_ == nullptr) return;
  throttle_->End(*this, true, false, now);
  throttle_ = nullptr;
}

void LoginThrottle::Attempt::Succeeded() {
  if (throttle_ == nullptr) return;
  throttle_->End(*this, false, true, Clock::now());
  throttle_ = nullptr;
}

std::chrono::seconds LoginThrottle::Wait(const Entry& e, Clock::time_point now) const {
  if (now < e.blocked_until) {
    auto left = std::chrono::ceil<std::chrono::seconds>(e.blocked_until - now);
    return std::max(left, std::chrono::seconds(1));
  }
  // With 5 free failures, the sixth guess goes alone: others of that key are told 1 s until it is
  // decided.
  if (e.failures >= options_.free_failures && e.pending > 0) return std::chrono::seconds(1);
  return std::chrono::seconds(0);
}

bool LoginThrottle::Expired(const Entry& e, Clock::time_point now) const {
  // A pending entry must stay for End to find; one without failures has no last_failure worth
  // comparing.
  return e.pending == 0 && now >= e.blocked_until &&
         (e.failures == 0 || now - e.last_failure >= options_.forget_after);
}

LoginThrottle::Entry* LoginThrottle::Slot(Table& table, const std::string& key,
                                          Clock::time_point now) {
  if (auto it = table.find(key); it != table.end()) return &it->second;
  if (table.size() >= options_.capacity) {
    std::erase_if(table, [&](const auto& kv) { return Expired(kv.second, now); });
  }
  // Still full: give up the entry with the fewest failures, the oldest among equals, but none
  // whose Attempt is open.
  if (table.size() >= options_.capacity) {
    auto victim = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.pending > 0) continue;
      if (victim == table.end() ||
          std::tie(it->second.failures, it->second.last_failure) <
              std::tie(victim->second.failures, victim->second.last_failure)) {
        victim = it;
      }
    }
    if (victim == table.end()) return nullptr;
    table.erase(victim);
  }
  return &table[key];
}

void LoginThrottle::Forget(Table& table, const std::string& key) {
  auto it = table.find(key);
  if (it != table.end() && it->second.pending == 0 && it->second.failures == 0) table.erase(it);
}

std::variant<LoginThrottle::Attempt, LoginThrottle::RetryAfter> LoginThrottle::Admit(
    std::string_view account, std::string_view address, Clock::time_point now) {
  std::string account_key = AccountKey(account);
  std::string address_key(address);
  MutexLock lock(&mu_);
  std::chrono::seconds wait(0);
  using Key = std::pair<Table*, const std::string*>;
  // Both keys are checked before either gets an entry, so a refused attempt adds nothing to the
  // tables, and the longer wait wins.
  for (auto [table, key] : {Key{&accounts_, &account_key}, Key{&addresses_, &address_key}}) {
    auto it = table->find(*key);
    if (it == table->end()) continue;
    if (Expired(it->second, now)) {
      table->erase(it);
      continue;
    }
    wait = std::max(wait, Wait(it->second, now));
  }
  if (wait.count() > 0) return RetryAfter{wait};
  Entry* account_entry = Slot(accounts_, account_key, now);
  Entry* address_entry = account_entry ? Slot(addresses_, address_key, now) : nullptr;
  if (account_entry == nullptr || address_entry == nullptr) {
    // Only when every kept key has an attempt under way.
    if (account_entry != nullptr) Forget(accounts_, account_key);
    return RetryAfter{std::chrono::seconds(1)};
  }
  ++account_entry->pending;
  ++address_entry->pending;
  return Attempt(this, std::move(account_key), std::move(address_key));
}

void LoginThrottle::End(const Attempt& a, bool failed, bool succeeded, Clock::time_point now) {
  MutexLock lock(&mu_);
  using Key = std::pair<Table*, const std::string*>;
  for (auto [table, key] : {Key{&accounts_, &a.account_}, Key{&addresses_, &a.address_}}) {
    auto it = table->find(*key);
    if (it == table->end()) continue;  // never: an entry with an attempt under way stays
    Entry& e = it->second;
    --e.pending;
    if (failed) {
      ++e.failures;
      e.last_failure = now;
      if (e.failures >= options_.free_failures) {
        // With 5 free failures and a first wait of 1 s, the 5th failure gives 1 s, the 6th 2 s,
        // the 13th 256 s, and the 14th 512 s, cut to 300 s. The limit of 20 keeps the shift in
        // range.
        const int doublings = std::min(e.failures - options_.free_failures, 20);
        auto wait = std::min<std::chrono::seconds>(options_.first_wait * (1LL << doublings),
                                                   options_.max_wait);
        e.blocked_until = now + wait;
      }
    }
    if (succeeded && table == &accounts_) {
      e.failures = 0;
      e.blocked_until = {};
    }
    Forget(*table, *key);
  }
}

size_t LoginThrottle::Size() const {
  MutexLock lock(&mu_);
  return accounts_.size() + addresses_.size();
}

}  // namespace orvane::api
