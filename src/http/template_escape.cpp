/*
 * Turns a template value into text that fits the place it lands in: HTML text, an attribute, a
 * part of a URL, script or style. Emit is the way in. It reads the value as plain text, and the
 * sink then picks the filter or escaper; a value marked as trusted is taken as it is only in the
 * place of its own kind. Script or style text bound for an attribute is escaped once more as HTML,
 * because the browser decodes the attribute before using it. Json walks lists and maps by calling
 * itself.
 */
#include "http/template_escape.h"

#include <array>
#include <charconv>
#include <cmath>
#include <variant>

#include "http/urltext.h"

namespace orvane::http::tmpl {

// The caller must make sure that *i is inside s. When a sequence breaks off, only its first byte
// is consumed, so the next call reads the following byte afresh: C3 followed by 'a' gives U+FFFD
// and then 'a'.
char32_t NextCodePoint(std::string_view s, size_t* i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(*i);
  if (c0 < 0x80) {
    ++*i;
    return c0;
  }
  int len = c0 >= 0xF0 && c0 <= 0xF4 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 && c0 < 0xE0 ? 2 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  // Strips the length bits of the lead byte. For C3 A9 the mask is 0x7F >> 2 = 0x1F, which leaves
  // 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = c0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(*i + k) & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(*i + k) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by len. It refuses overlong forms: E0
  // 80 AF would decode to 0x2F, below the 0x800 that three bytes must reach.
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return 0xFFFD;
  }
  *i += len;
  return cp;
}

// Compares exactly, so the caller lowers the letters first. An empty scheme, as in ":x", is
// refused.
bool IsAllowedScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Escapes both kinds of quote, so the result fits an attribute in either. '&' is escaped too, so
// text that already looks like a reference is shown literally: "&lt;" becomes "&amp;lt;".
void HtmlEscape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// Unlike strchr, never matches the terminating NUL.
bool InSet(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

void AppendU4(std::string& out, uint32_t u) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(u >> shift) & 0xF];
}

// U+2028 or U+2029 at s[i]: line ends for JavaScript.
bool IsJsLineSeparatorAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' &&
         (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// A JSON string. script_safe also writes the characters that could end a script or an HTML
// comment, or break a line in older JavaScript, as \u escapes.
void JsonString(std::string& out, std::string_view s, bool script_safe) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendU4(out, c);
    } else if (script_safe && InSet("<>&'/", c)) {
      AppendU4(out, c);
    } else if (script_safe && IsJsLineSeparatorAt(s, i)) {
      AppendU4(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      // The loop adds one more, which steps over all three bytes of the separator.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  char buf[32];
  // Gives the shortest digits that read back as d, in fixed or scientific form, whichever is
  // shorter: 2.0 gives 2 and 1e21 gives 1e+21.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void Json(std::string& out, const TemplateValue& v, bool script_safe) {
  std::visit(Overloaded{
                 [&](std::monostate) { out += "null"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int64_t n) { out += std::to_string(n); },
                 [&](double d) {
                   // JSON has no spelling for infinity or NaN.
                   if (std::isfinite(d)) {
                     AppendDouble(out, d);
                   } else {
                     out += "null";
                   }
                 },
                 [&](const std::string& s) { JsonString(out, s, script_safe); },
                 [&](const TemplateValue::TrustedText& t) { JsonString(out, t.text, script_safe); },
                 [&](const TemplateValue::List& l) {
                   out += '[';
                   for (size_t i = 0; i < l.size(); ++i) {
                     if (i > 0) out += ',';
                     Json(out, l[i], script_safe);
                   }
                   out += ']';
                 },
                 [&](const TemplateValue::Map& m) {
                   out += '{';
                   bool first = true;
                   for (const auto& [k, e] : m) {
                     if (!first) out += ',';
                     first = false;
                     JsonString(out, k, script_safe);
                     out += ':';
                     Json(out, e, script_safe);
                   }
                   out += '}';
                 },
             },
             v.storage());
}

// The text of a value as a person reads it.
std::string PlainText(const TemplateValue& v) {
  std::string out;
  // Null leaves the text empty. Lists and maps become JSON without the script escapes, since Emit
  // still escapes the text for its place.
  std::visit(Overloaded{
                 [&](std::monostate) {},
                 [&](bool b) { out = b ? "true" : "false"; },
                 [&](int64_t n) { out = std::to_string(n); },
                 [&](double d) { AppendDouble(out, d); },
                 [&](const std::string& s) { out = s; },
                 [&](const TemplateValue::TrustedText& t) { out = t.text; },
                 [&](const auto&) { Json(out, v, false); },
             },
             v.storage());
  return out;
}

void JsStringEscape(std::string& out, std::string_view s, bool in_template) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || InSet("\\'\"`<>&=/", c) ||
        (in_template && (c == '$' || c == '{'))) {
      AppendU4(out, c);
    } else if (IsJsLineSeparatorAt(s, i)) {
      AppendU4(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

void CssStringEscape(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = NextCodePoint(s, &i);
    if (IsAsciiAlnum(c) || c == ' ') {
      out += static_cast<char>(c);
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
    out += '\\';
    out.append(buf, r.ptr);
    // The space ends the escape. Without it, a hex digit that follows would be read as part of the
    // number: "'b" must become "\27 b", not "\27b".
    out += ' ';
  }
}

bool ContainsFold(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Style code takes plain words, numbers, colours and lists of them, nothing that could end a
// declaration or load anything.
std::string CssFilter(std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return IsAsciiAlnum(static_cast<unsigned char>(c)) || InSet("-#.,% _", c);
  });
  // The whole value is replaced, not just the offending part. The words are found anywhere and in
  // any letter case, so "curl" is refused as well because it contains "url".
  if (!plain || ContainsFold(s, "expression") || ContainsFold(s, "url")) return "ZgotmplZ";
  return std::string(s);
}

// A URL from a value at the start of an attribute: one with a scheme other than http, https or
// mailto (as a browser would read it) is replaced.
std::string_view UrlFilter(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  std::string scheme;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Browsers drop these characters from a URL, so "java\tscript:" has to be judged as
    // "javascript:".
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // A ':' after one of these belongs to the path, query or fragment and names no scheme, as in
    // "/path/a:b".
    if (c == '/' || c == '?' || c == '#') return s;
    if (c == ':') return IsAllowedScheme(scheme) ? s : "#ZgotmplZ";
    scheme += static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  }
  return s;
}

void PercentByte(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 0xF];
}

// Percent-encodes what may not stand in a URL; keeps its structure (and escapes already made).
std::string UrlNormalize(std::string_view s, bool encode_colon) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = IsAsciiAlnum(c) || InSet("-._~:/?#[]@!$&()*+,;=", c);
    if (c == ':' && encode_colon) keep = false;
    if (c == '%') {
      // A '%' stays only in front of two hex digits. In "100%-%41" the first becomes "%25" and
      // "%41" is kept.
      keep = i + 2 < s.size() && IsHexDigit(static_cast<unsigned char>(s[i + 1])) &&
             IsHexDigit(static_cast<unsigned char>(s[i + 2]));
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

// Encodes '%' and the URL delimiters too, so a value stays one piece of data: "b&c=d" becomes
// "b%26c%3Dd", and "%41" becomes "%2541".
std::string UrlQueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

}  // namespace

void Emit(std::string& out, const TemplateValue& v, Escaper e) {
  const auto* trusted = std::get_if<TemplateValue::TrustedText>(&v.storage());
  auto trusted_as = [&](TemplateValue::Trust k) {
    return trusted != nullptr && trusted->kind == k;
  };
  const std::string text = PlainText(v);
  std::string s;
  switch (e.sink) {
    case Sink::kHtml:
      if (trusted_as(TemplateValue::Trust::kHtml)) {
        out += text;
      } else {
        HtmlEscape(out, text);
      }
      return;
    case Sink::kRcdata:
    case Sink::kAttr:
      HtmlEscape(out, text);
      return;
    case Sink::kUrlStart:
      // The replacement "#ZgotmplZ" passes UrlNormalize unchanged. HtmlEscape is still needed
      // after it, because UrlNormalize keeps '&'.
      HtmlEscape(out, UrlNormalize(UrlFilter(text), false));
      return;
    case Sink::kUrlHead:
      HtmlEscape(out, UrlNormalize(text, true));
      return;
    case Sink::kUrlPath:
      HtmlEscape(out, UrlNormalize(text, false));
      return;
    case Sink::kUrlQuery:
      HtmlEscape(out, UrlQueryEscape(text));
      return;
    case Sink::kJsCode:
      if (trusted_as(TemplateValue::Trust::kJs)) {
        s = text;
      } else {
        // Works from v rather than text, so types survive: the number 42 is written as 42 and the
        // string "42" with its quotes.
        Json(s, v, true);
      }
      break;
    case Sink::kJsString:
    case Sink::kJsTemplate:
      JsStringEscape(s, text, e.sink == Sink::kJsTemplate);
      break;
    case Sink::kCssCode:
      s = trusted_as(TemplateValue::Trust::kCss) ? text : CssFilter(text);
      break;
    case Sink::kCssString:
      CssStringEscape(s, text);
      break;
  }
  // Applies to trusted script and style as well: g("hi") in an onclick attribute is written as
  // g(&#34;hi&#34;).
  if (e.in_attr) {
    HtmlEscape(out, s);
  } else {
    out += s;
  }
}

}  // namespace orvane::http::tmpl
