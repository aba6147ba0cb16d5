// Where a value tag of a template lands. The tracker follows the literal text of a template the
// way a browser reads it, as far as escaping needs: the HTML tokenizer's states, and inside
// scripts, styles and URLs just enough to tell code from strings, comments and the parts of a
// URL. Part of the template engine (http/template.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/template_escape.h"
#include "utils/result.h"

namespace orvane::http::tmpl {

enum class State : uint8_t {
  kText,
  kTagOpen,     // after '<'
  kEndTagOpen,  // after "</"
  kMarkupOpen,  // after "<!"
  kTagName,
  kTag,  // inside a tag, between attributes
  kAttrName,
  kAfterAttrName,
  kBeforeValue,  // after '='
  kUnquotedValue,
  kQuotedValue,
  kRawText,  // the content of script, style, title or textarea (see element)
  kHtmlComment,
  kDeclaration,  // <!DOCTYPE ...>, <?...>, and what the browser reads as a bogus comment
};

enum class Element : uint8_t { kOther, kScript, kStyle, kTitle, kTextarea };
enum class AttrKind : uint8_t { kPlain, kUrl, kJs, kCss };

// How far into a URL attribute the literal text has got.
enum class UrlPart : uint8_t {
  kStart,    // nothing yet
  kHead,     // text without ':', '/', '?' or '#' yet: the scheme is not settled
  kPath,     // the scheme is settled (or there is none), no '?' or '#' yet
  kQuery,    // after '?' or '#'
  kBlocked,  // the literal text starts with a scheme other than http, https or mailto
};

enum class JsMode : uint8_t {
  kCode,
  kSingle,
  kDouble,
  kTemplate,
  kRegex,
  kLineComment,
  kBlockComment
};

// Whether a '/' in code would start a regular expression or divide. kUnknown after a section
// whose body changed the answer.
enum class Slash : uint8_t { kRegex, kDiv, kUnknown };

struct JsState {
  JsMode mode = JsMode::kCode;
  bool escaped = false;      // after a backslash in a string or regular expression
  bool in_class = false;     // inside [...] of a regular expression
  bool slash_seen = false;   // a '/' in code, waiting for the next character
  bool star_seen = false;    // a '*' in a block comment
  bool dollar_seen = false;  // a '$' in a template literal
  Slash slash = Slash::kRegex;
  std::vector<int> braces;  // open "${" substitutions, each with its depth of '{'
  // The last token, only for telling the meaning of the next '/'.
  std::string word;
  bool in_word = false;
  char32_t prev = 0;

  bool operator==(const JsState&) const = default;
};

enum class CssMode : uint8_t { kCode, kSingle, kDouble, kComment };

struct CssState {
  CssMode mode = CssMode::kCode;
  bool escaped = false;
  bool slash_seen = false;
  bool star_seen = false;

  bool operator==(const CssState&) const = default;
};

struct Context {
  State state = State::kText;
  Element element = Element::kOther;  // the element whose start tag is read, or whose raw text
  bool end_tag = false;
  std::string name;  // lower-case tag or attribute name being read; the attribute in its value
  AttrKind attr = AttrKind::kPlain;
  char32_t quote = 0;
  UrlPart url = UrlPart::kStart;
  std::string url_head;       // kHead: the literal text so far, for judging a scheme
  bool head_dynamic = false;  // kHead: a value came before the scheme was settled
  std::string char_ref;       // an unfinished character reference in a decoded attribute value
  std::string raw_end;        // raw text: what may be the start of its end tag (or "<!--")
  int dashes = 0;             // HTML comment: '-' just before
  bool bang = false;          // HTML comment: "--!" just before
  JsState js;
  CssState css;

  bool operator==(const Context&) const = default;
};

// Follows literal text that starts on the given line of the template. Errors read
// "<line>: <what>".
Result<void> Feed(Context& x, std::string_view text, int line);

// The escaper of a value tag at x, and x moved past the value. The error completes
// "{{name}} ...", e.g. "is not allowed in an HTML comment".
Result<Escaper> PlaceValue(Context& x);

// The context after a section, given the one it began in (a) and the one its body ends in (b),
// when the two agree on everything that decides how later text reads. Details that only matter
// right at the boundary are joined: a valueless attribute is complete, the last script token is
// forgotten (an unsure meaning of '/' is kept as unknown), and an unsettled URL head becomes one
// whose scheme cannot be judged from literal text.
std::optional<Context> Merge(Context a, Context b);

// Whether x is plain HTML text (where includes may stand and included templates end).
inline bool InHtmlText(const Context& x) { return x.state == State::kText; }

// The place x stands for, in words ("HTML text", "a script string" ...).
std::string Describe(const Context& x);

// An error at a line of a template: "<line>: <what>".
Unexpected<Error> FailAt(int line, std::string_view what);

}  // namespace orvane::http::tmpl
