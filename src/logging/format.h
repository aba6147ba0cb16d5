// Printf-like formatting with a "%v" verb that prints any value in its default text form.
//
// Verbs: %v and %s (default text form), %d (integer), %x/%X (hex integer or bytes of a text),
// %f/%g/%e (floating point), %q (double-quoted, escaped text), %c (character), %% (a percent
// sign). Flags "-", "0", "+", " " and a width and precision may precede the verb, as in printf.
// A missing operand prints "%!v(MISSING)"; surplus operands are appended as "%!(EXTRA ...)".
#pragma once

#include <concepts>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::logging {

// One operand, reduced to what the verbs need.
struct FmtArg {
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kOther };
  Kind kind = Kind::kOther;
  std::string text;  // default text form
  long long i = 0;
  unsigned long long u = 0;
  double f = 0;
};

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

// The default text form of a value: texts as they stand, booleans as true/false, numbers in
// decimal, types with String() through it, anything else through operator<<.
template <class T>
std::string ToText(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    std::ostringstream os;
    os.precision(15);
    os << v;
    return os.str();
  } else if constexpr (HasStringMethod<D>) {
    return std::string(v.String());
  } else if constexpr (Streamable<D>) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    static_assert(sizeof(D) == 0, "no text form for this type");
  }
}

// Whether a value counts as a text string for the "print" joining rule.
template <class T>
constexpr bool IsTextOperand() {
  using D = std::decay_t<T>;
  return std::is_convertible_v<const D&, std::string_view> && !std::is_same_v<D, std::nullptr_t>;
}

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = FmtArg::Kind::kText;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D> && !std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kSigned;
    a.i = v;
  } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kUnsigned;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::kSigned;
    a.i = static_cast<long long>(v);
    a.text = std::to_string(a.i);
    return a;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kFloat;
    a.f = v;
  }
  a.text = ToText(v);
  return a;
}

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, std::vector<FmtArg>{MakeFmtArg(args)...});
}

// "print" style: operands joined, with a space between two neighbours only when neither is a
// text string.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  [[maybe_unused]] bool prev_text = true;
  [[maybe_unused]] bool first = true;
  (
      [&] {
        constexpr bool is_text = IsTextOperand<A>();
        if (!first && !prev_text && !is_text) out += ' ';
        out += ToText(args);
        prev_text = is_text;
        first = false;
      }(),
      ...);
  return out;
}

// "line" style: operands joined with single spaces.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  [[maybe_unused]] bool first = true;
  ((out += (first ? "" : " "), out += ToText(args), first = false), ...);
  return out;
}

// A double-quoted text with special characters escaped.
std::string Quote(std::string_view s);

}  // namespace orvane::logging
