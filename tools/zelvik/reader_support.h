// What the problem readers share: the bounds on what they accept and the parsing of names and
// numbers, so that every format refuses the same malformed input in the same words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"
#include "zelvik/codec.h"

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

// The pieces of a problem's text (see TextSource) up to its first NUL byte, where it fails: the
// text formats never hold one, and a NUL would cut names short wherever they are used as C
// strings. The text before the NUL still reads, so that a reader meets the fault where it lies.
class TextPieces {
 public:
  explicit TextPieces(TextSource& source) : source_(source) {}
  // As TextSource::Next.
  Result<std::string_view> Next();

 private:
  TextSource& source_;
  std::optional<Error> nul_;
};

// True for the errors of the text itself (damaged compressed data, the size limit) rather than
// of what it says: the readers pass them on as they are.
bool IsSourceError(const Error& e);

// The lines of a text, without their '\n', as the pieces of the source come in. A line lies in
// its piece, or in one buffer that every line spanning two pieces reuses, so that memory stays
// within the longest line whatever the text.
class LineReader {
 public:
  LineReader(TextSource& source, size_t max_length);

  // The next line, valid until the next call; false at the end of the text or on a failure.
  bool Next(std::string_view& line);
  // The number of the line returned last, from 1.
  size_t number() const { return number_; }
  // Why Next returned false early: the source's error, a NUL byte or a line longer than the
  // bound (which names the line).
  const std::optional<Error>& error() const { return error_; }

 private:
  bool TooLong();

  TextPieces pieces_;
  const size_t max_length_;
  std::string_view piece_;
  size_t pos_ = 0;
  std::string carry_;
  size_t number_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
};

// The bytes of a text one at a time with a look a few bytes ahead, as the pieces of the source
// come in: what a lexer needs, without holding more than a piece.
class TextCursor {
 public:
  // How far Peek looks.
  static constexpr size_t kLookahead = 3;

  explicit TextCursor(TextSource& source) : pieces_(source) {}

  // The byte k places ahead (k < kLookahead), or -1 past the end of the text or a failure.
  int Peek(size_t k = 0) {
    return pos_ + k < cur_.size() ? static_cast<unsigned char>(cur_[pos_ + k]) : PeekSlow(k);
  }
  // Moves past a byte Peek returned.
  void Skip() { ++pos_; }
  // Moves past the run of bytes for which keep(byte) holds and returns its length; the first
  // `limit` bytes of it are appended to *out when given, so that a long run is not held.
  template <class Keep>
  size_t SkipWhile(Keep keep, std::string* out = nullptr, size_t limit = 0) {
    size_t count = 0;
    while (pos_ < cur_.size() || Peek() >= 0) {
      size_t start = pos_;
      while (pos_ < cur_.size() && keep(cur_[pos_])) ++pos_;
      size_t n = pos_ - start;
      if (out != nullptr && out->size() < limit) {
        out->append(cur_.data() + start, std::min(n, limit - out->size()));
      }
      count += n;
      if (pos_ < cur_.size()) break;
    }
    return count;
  }
  // Why the text ended early: the source's error or a NUL byte.
  const std::optional<Error>& error() const { return error_; }

 private:
  int PeekSlow(size_t k);

  static constexpr size_t kStitch = 16;

  TextPieces pieces_;
  // The bytes being read: a piece of the source, or the stitch buffer holding the last bytes
  // of one piece and the first of the next (the rest of which is rest_).
  std::string_view cur_;
  size_t pos_ = 0;
  std::string_view rest_;
  char stitch_[kStitch];
  bool ended_ = false;
  std::optional<Error> error_;
};

// "'name'" in error messages, shortened so that a message stays readable.
std::string Quoted(std::string_view name);

}  // namespace orvane::zelvik
