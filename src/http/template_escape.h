// What a template value becomes in each place of a page: the escapers of the template engine
// (http/template.h). Which escaper a value tag gets is decided by http/template_context.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/template.h"

namespace orvane::http::tmpl {

// The escaper of one value tag, fixed at load time.
enum class Sink : uint8_t {
  kHtml,
  kRcdata,
  kAttr,
  kUrlStart,  // the very start of a URL: the scheme is checked
  kUrlHead,   // before the scheme is settled: ':' is encoded so that none can form
  kUrlPath,
  kUrlQuery,
  kJsCode,
  kJsString,
  kJsTemplate,  // inside `...`
  kCssCode,
  kCssString,
};

struct Escaper {
  Sink sink;
  bool in_attr;  // script and style sinks inside an on* or style attribute
};

// Appends v to out as escaper e writes it.
void Emit(std::string& out, const TemplateValue& v, Escaper e);

// A visitor made of lambdas, for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Text helpers shared with the context tracker.

// The code point at s[*i], advancing *i; a byte that starts no valid sequence reads as U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t* i);

// Whether a lower-case URL scheme may be followed.
bool IsAllowedScheme(std::string_view scheme);

inline bool IsHtmlSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool IsAsciiAlpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlnum(char32_t c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
inline bool IsHexDigit(char32_t c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char32_t AsciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace orvane::http::tmpl
