// What the problem readers share: the bounds on what they accept and the parsing of names and
// numbers, so that every format refuses the same malformed input in the same words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace orvane::zelvik {

// Names of the problem, its variables and constraints; the formats' own writers stay far below.
inline constexpr std::size_t kMaxNameLength = 255;
// Matrix indices are 32-bit.
inline constexpr std::size_t kMaxItems = std::numeric_limits<std::int32_t>::max();
// A bound at or beyond this magnitude means "no bound", as the MPS and LP writers use it.
inline constexpr double kInfiniteBound = 1e30;
// Objective and matrix coefficients must stay below this magnitude: the LP library stops the
// process on larger ones.
inline constexpr double kMaxCoefficient = 1e20;
// Finite bounds of variables and limits of constraints must stay below this magnitude too: the
// libraries take larger ones for "no bound" (constraint limits from 1e20, variable bounds from
// 1e27) and would report a bounded problem unbounded.
inline constexpr double kMaxFiniteBound = 1e20;

// Fails when the name is empty, longer than kMaxNameLength or holds a NUL byte; `what` names
// it in the error.
Result<void> CheckName(std::string_view name, std::string_view what);

// The whole text as a finite number ("1", "-2.5e3", "310.", ".5").
Result<double> ParseFinite(std::string_view text);

// A bound: a finite number, or ±infinity for "inf"/"infinity" (any case, optionally signed).
Result<double> ParseBound(std::string_view text);

// Fails when the data holds a NUL byte: the text formats never do, and a NUL would cut names
// short wherever they are used as C strings.
Result<void> CheckText(std::string_view data);

// "'name'" in error messages, shortened so that a message stays readable.
std::string Quoted(std::string_view name);

}  // namespace orvane::zelvik
