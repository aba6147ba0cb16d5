// User names as people read them: one normal form, no characters that hide or disguise what a
// name says, and no two names that read alike.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::models {

// The name cannot be a user name; compare with Is(ErrUnacceptableUsername).
extern const ErrorKind ErrUnacceptableUsername;
// The name reads like one a user already has; compare with Is(ErrUsernameConfusable).
extern const ErrorKind ErrUsernameConfusable;

// The longest user name, in bytes of its normal form.
constexpr std::size_t kMaxUsernameBytes = 128;

// The name in Unicode normal form C, or ErrUnacceptableUsername saying why it cannot be one:
// empty, too long, not UTF-8, blank, with spaces at either end, or holding a control, format
// (bidirectional controls and zero-width characters among them), invisible, unassigned or
// private-use character, or a space other than the plain one.
Result<std::string> NormalizeUsername(std::string_view name);

// The form under which names that read alike meet: the case-folded name with every character
// replaced by the prototype of its confusables (Cyrillic "а" and Latin "a" give one).
std::string UsernameSkeleton(std::string_view normalized);

// Fails with ErrUsernameConfusable, naming the user, when an existing user's name has the
// skeleton of name (the same name included); database failures pass through.
Result<void> CheckUsernameDistinct(database::Connection& db, std::string_view normalized);

}  // namespace orvane::models
