/*
 * Turns a proposed user name into its stored form and decides whether it reads like a name already
 * in the users table. NormalizeUsername validates the bytes, composes them to NFC and tests the
 * result code point by code point. UsernameSkeleton reduces such a name to a comparison key, and
 * CheckUsernameDistinct compares that key with keys computed from the stored names. Normalization
 * comes first, because the later two functions take its output and do not validate again. The one
 * piece of shared state is the ICU spoof checker, opened on first use.
 */
#include "database/models/username.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <memory>
#include <vector>

#include "database/connection.h"
#include "logging/serverlog.h"
#include "utils/text.h"

namespace orvane::models {

const ErrorKind ErrUnacceptableUsername{"unacceptable user name"};
const ErrorKind ErrUsernameConfusable{"user name reads like another"};

namespace {

Unexpected<Error> Refuse(const std::string& why) {
  return Fail(ErrUnacceptableUsername, "unacceptable user name: " + why);
}

// Pads to at least four digits: a tab gives U+0009, while a language tag keeps its five as
// U+E0001.
std::string Hex(UChar32 c) { return logging::Sprintf("U+%04X", static_cast<unsigned>(c)); }

// Why c has no place in a name, or "" when it has one.
std::string CharacterFault(UChar32 c) {
  // The plain space is itself a U_SPACE_SEPARATOR, so it has to leave before the switch or "Ada
  // Lovelace" would be refused.
  if (c == ' ') return "";
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
      return "control character " + Hex(c);
    case U_FORMAT_CHAR:  // bidirectional controls, zero-width spaces and joiners
      return "format character " + Hex(c);
    // Depends on the Unicode data of the linked ICU: a character newer than that data counts as
    // unassigned and is refused.
    case U_UNASSIGNED:
      return "unassigned character " + Hex(c);
    case U_PRIVATE_USE_CHAR:
      return "private-use character " + Hex(c);
    case U_SURROGATE:
      return "surrogate " + Hex(c);
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return "space character " + Hex(c) + " (only the plain space may separate words)";
    default:
      break;
  }
  // Fillers and other characters that show nothing (Hangul filler, variation selectors).
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
    return "invisible character " + Hex(c);
  if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) return "bidirectional control " + Hex(c);
  if (u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT)) return "noncharacter " + Hex(c);
  return "";
}

struct SpoofCloser {
  void operator()(USpoofChecker* sc) const { uspoof_close(sc); }
};

// Skeletons only read the checker, which ICU allows from many threads at once.
const USpoofChecker* Checker() {
  // A function-local static is initialized once even when several threads arrive together. A
  // failed open panics, so callers never receive a null checker.
  static const std::unique_ptr<USpoofChecker, SpoofCloser> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* sc = uspoof_open(&status);
    if (U_FAILURE(status)) logging::Panicf("uspoof_open: %s", u_errorName(status));
    return std::unique_ptr<USpoofChecker, SpoofCloser>(sc);
  }();
  return checker.get();
}

}  // namespace

Result<std::string> NormalizeUsername(std::string_view name) {
  if (name.empty()) return Refuse("empty");
  // Bounds the work before decoding, at 512 bytes. The allowance exceeds the real limit because
  // composition can shrink a name: e plus U+0301 takes three bytes, é two. It also keeps the
  // int32_t cast below lossless.
  if (name.size() > 4 * kMaxUsernameBytes) return Refuse("too long");
  // Must precede fromUTF8, which replaces malformed bytes with U+FFFD instead of failing; that
  // character would pass CharacterFault.
  if (!utils::ValidUTF8(name)) return Refuse("not UTF-8 text");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return Fail(std::string("NFC: ") + u_errorName(status));
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString normal = nfc->normalize(text, status);
  if (U_FAILURE(status)) return Fail(std::string("NFC: ") + u_errorName(status));
  bool blank = true;
  for (int32_t i = 0; i < normal.length();) {
    UChar32 c;
    // U16_NEXT advances i itself, by two units for a surrogate pair, which is why the loop header
    // has no increment.
    U16_NEXT(normal.getBuffer(), i, normal.length(), c);
    if (std::string fault = CharacterFault(c); !fault.empty()) return Refuse(fault);
    if (c != ' ') blank = false;
  }
  if (blank) return Refuse("blank");
  if (normal.startsWith(" ") || normal.endsWith(" ")) return Refuse("space at either end");
  std::string out;
  normal.toUTF8String(out);
  // The real limit applies to the composed form: 129 letters "a" pass the early check and are
  // refused here.
  if (out.size() > kMaxUsernameBytes) return Refuse("too long");
  return out;
}

std::string UsernameSkeleton(std::string_view normalized) {
  icu::UnicodeString folded =
      icu::UnicodeString::fromUTF8(
          icu::StringPiece(normalized.data(), static_cast<int32_t>(normalized.size())))
          .foldCase();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(Checker(), 0, folded, skeleton, &status);
  if (U_FAILURE(status)) logging::Panicf("uspoof_getSkeleton: %s", u_errorName(status));
  // A skeleton may hold capitals again ("l" and "I" meet at "l", but some prototypes are
  // capitals): folding once more makes the comparison blind to case throughout.
  skeleton.foldCase();
  std::string out;
  skeleton.toUTF8String(out);
  return out;
}

Result<void> CheckUsernameDistinct(database::Connection& db, std::string_view normalized) {
  auto names = db.Exec(
      "SELECT username FROM users", [](database::Stmt& s) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        std::string name;
        soci::statement st = (s.sql.prepare << "SELECT username FROM users", soci::into(name));
        // Passing false executes without fetching, leaving the first row for the fetch loop.
        st.execute(false);
        while (st.fetch()) out.push_back(name);
        return out;
      });
  if (!names) return Fail(names.error());
  const std::string wanted = UsernameSkeleton(normalized);
  // Skeletons are recomputed for every stored name until one matches, so the cost grows with the
  // number of users. An empty table passes.
  for (const std::string& existing : *names) {
    if (UsernameSkeleton(existing) == wanted)
      return Fail(ErrUsernameConfusable, logging::Sprintf("user name %q reads like that of user %q",
                                                          normalized, existing));
  }
  return {};
}

}  // namespace orvane::models
