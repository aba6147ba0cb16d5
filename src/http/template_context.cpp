/*
 * Tracks where literal template text leaves an HTML parser, one code point at a time, so that the
 * place of a value tag is known from the text before it. Feed drives Step, the tokenizer, which
 * passes attribute values and raw element text on to smaller machines for script, style and URLs.
 * At a value tag PlaceValue settles half-read input, picks the escaper and moves the Context past
 * the value, while Merge joins the contexts of two alternative paths. The working state sits in
 * the Context, so text and values must be handed over in document order, and a failed call can
 * leave it partly advanced.
 */
#include "http/template_context.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "http/urltext.h"

namespace orvane::http::tmpl {

namespace {

// Expects a valid code point; surrogates and values above 0x10FFFF are not rejected here. U+20AC
// takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Used in both directions: ElementOf compares tag names with it and StepRaw builds the awaited end
// tag from it, so the names must stay lower case.
std::string_view ElementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTitle:
      return "title";
    case Element::kTextarea:
      return "textarea";
    case Element::kOther:
      break;
  }
  return "";
}

// The comparison is exact and relies on the tokenizer having lowered the name. A new raw-text
// element must be added to this list as well as to ElementName.
Element ElementOf(std::string_view name) {
  for (Element e : {Element::kScript, Element::kStyle, Element::kTitle, Element::kTextarea}) {
    if (name == ElementName(e)) return e;
  }
  return Element::kOther;
}

// Expects a lower-case name. Matching the prefix "on" rather than a list means that an event
// handler unknown to this code is still read as script.
AttrKind AttrKindOf(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kUrlAttrs = {
      "href", "src", "action", "formaction", "cite", "poster", "background", "xlink:href"};
  if (std::find(kUrlAttrs.begin(), kUrlAttrs.end(), name) != kUrlAttrs.end()) return AttrKind::kUrl;
  if (name.starts_with("on")) return AttrKind::kJs;
  if (name == "style") return AttrKind::kCss;
  return AttrKind::kPlain;
}

// ---- JavaScript

bool IsJsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0xA0 ||
         c == 0xFEFF || c == 0x2028 || c == 0x2029;
}
bool IsJsLineEnd(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }
bool IsJsWordChar(char32_t c) { return IsAsciiAlnum(c) || c == '_' || c == '$' || c >= 0x80; }

// These words need an operand after them, so a '/' that follows starts a regular expression:
// "return /x/" against "total / x".
bool IsRegexKeyword(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "return", "typeof", "instanceof", "in",   "of", "new",   "delete",
      "void",   "throw",  "case",       "else", "do", "yield", "await"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// A value or a closing quote: what follows divides.
void JsAfterExpression(JsState& js) {
  js.word.clear();
  js.in_word = false;
  // 'a' stands for any operand. It keeps a following '+' or '-' from being paired with an earlier
  // one as "++" or "--".
  js.prev = 'a';
  js.slash = Slash::kDiv;
}

void JsPunct(JsState& js, char32_t c) {
  js.word.clear();
  js.in_word = false;
  if (c == ')' || c == ']') {
    // A closing bracket ends an operand, so a '/' after it divides, as in "(a + b) / 2".
    js.slash = Slash::kDiv;
  } else if ((c == '+' || c == '-') && js.prev == c) {
    // The first '+' set kRegex and left itself in prev; the second one finds it there and switches
    // back to division.
    js.slash = Slash::kDiv;  // a++ / 2
  } else {
    js.slash = Slash::kRegex;
  }
  js.prev = c;
}

void JsCodeChar(JsState& js, char32_t c) {
  if (c == '/') {
    // The '/' is only noted, because the next character decides between a comment, a regular
    // expression and a division. JsStep resolves it.
    js.slash_seen = true;
  } else if (c == '\'' || c == '"' || c == '`') {
    js.mode = c == '\'' ? JsMode::kSingle : c == '"' ? JsMode::kDouble : JsMode::kTemplate;
    js.in_word = false;
  } else if (c == '}' && !js.braces.empty() && js.braces.back() == 0) {
    // Each open "${" has a counter of the plain braces inside it, and a '}' at zero closes the
    // substitution. In `${ {a:1}.a }` the counter goes 0, 1, 0, and the last '}' returns to the
    // template literal.
    js.braces.pop_back();
    js.mode = JsMode::kTemplate;
  } else if (IsJsWordChar(c)) {
    if (!js.in_word) js.word.clear();
    js.in_word = true;
    // The longest keyword has 10 characters, so a word cut off at 12 cannot be mistaken for one.
    // '~' holds the place of a non-ASCII character and matches no keyword.
    if (js.word.size() < 12) js.word += c < 0x80 ? static_cast<char>(c) : '~';
    // Judged again after each character, since a keyword may turn out to be a prefix: "in" gives
    // kRegex, "int" goes back to kDiv.
    js.slash = IsRegexKeyword(js.word) ? Slash::kRegex : Slash::kDiv;
    js.prev = 'a';
  } else if (IsJsSpace(c)) {
    // Ends the word but leaves slash alone, so that the '/' in "return /x/" and in "a / b" is
    // judged by the word before the blank.
    js.in_word = false;
  } else {
    if (!js.braces.empty() && c == '{') ++js.braces.back();
    if (!js.braces.empty() && c == '}') --js.braces.back();
    JsPunct(js, c);
  }
}

Result<void> JsStep(JsState& js, char32_t c) {
  switch (js.mode) {
    case JsMode::kCode:
      if (js.slash_seen) {
        js.slash_seen = false;
        if (c == '/') {
          js.mode = JsMode::kLineComment;
          return {};
        }
        if (c == '*') {
          js.mode = JsMode::kBlockComment;
          js.star_seen = false;
          return {};
        }
        // Merge sets kUnknown when two paths disagree. Comments were ruled out above, so here the
        // meaning of '/' really matters, and failing is better than following the wrong reading
        // through the rest of the script.
        if (js.slash == Slash::kUnknown) {
          return Fail(
              "a '/' after a section that changed whether it would divide or start a regular "
              "expression");
        }
        if (js.slash == Slash::kRegex) {
          js.mode = JsMode::kRegex;
          js.escaped = false;
          js.in_class = false;
          // c is already the first character of the expression body, so it runs again in the new
          // mode: in "/[/]/" it is the '[' that must open the class.
          return JsStep(js, c);
        }
        // The held '/' is recorded as an operator before c is handled. In "a / /x/" this makes the
        // second '/' start a regular expression.
        JsPunct(js, '/');
      }
      JsCodeChar(js, c);
      return {};
    case JsMode::kSingle:
    case JsMode::kDouble:
      if (js.escaped) {
        js.escaped = false;
      } else if (c == '\\') {
        js.escaped = true;
      } else if (c == (js.mode == JsMode::kSingle ? U'\'' : U'"')) {
        js.mode = JsMode::kCode;
        JsAfterExpression(js);
      }
      return {};
    case JsMode::kTemplate:
      if (js.escaped) {
        js.escaped = false;
        return {};
      }
      if (js.dollar_seen) {
        // Cleared before the test, and the '$' branch below may set it again, so "$${" still opens
        // a substitution at the second '$'.
        js.dollar_seen = false;
        if (c == '{') {
          js.braces.push_back(0);
          js.mode = JsMode::kCode;
          // An expression starts here, so a '/' directly after "${" begins a regular expression.
          JsPunct(js, '{');
          return {};
        }
      }
      if (c == '\\') {
        js.escaped = true;
      } else if (c == '$') {
        js.dollar_seen = true;
      } else if (c == '`') {
        js.mode = JsMode::kCode;
        JsAfterExpression(js);
      }
      return {};
    case JsMode::kRegex:
      if (js.escaped) {
        js.escaped = false;
      } else if (c == '\\') {
        js.escaped = true;
      } else if (js.in_class) {
        // Inside a class a '/' does not end the expression; it takes the ']' first.
        js.in_class = c != ']';
      } else if (c == '[') {
        js.in_class = true;
      } else if (c == '/') {
        js.mode = JsMode::kCode;
        // Flags need no mode of their own: the "g" in "/x/g" is read as a word in code, which
        // leaves a following '/' a division.
        JsAfterExpression(js);
      }
      return {};
    case JsMode::kLineComment:
      if (IsJsLineEnd(c)) js.mode = JsMode::kCode;
      return {};
    case JsMode::kBlockComment:
      // Tested before star_seen is updated, because the flag describes the character before c.
      if (js.star_seen && c == '/') js.mode = JsMode::kCode;
      js.star_seen = c == '*';
      return {};
  }
  return {};
}

// ---- CSS

void CssStep(CssState& css, char32_t c) {
  // One flag serves code and strings: whatever follows a backslash is skipped, so an escaped quote
  // neither opens nor closes a string. Comments do not set it, as a backslash has no meaning
  // there.
  if (css.escaped) {
    css.escaped = false;
    return;
  }
  switch (css.mode) {
    case CssMode::kCode:
      if (css.slash_seen) {
        css.slash_seen = false;
        if (c == '*') {
          css.mode = CssMode::kComment;
          css.star_seen = false;
          return;
        }
      }
      if (c == '/') {
        css.slash_seen = true;
      } else if (c == '\\') {
        css.escaped = true;
      } else if (c == '"') {
        css.mode = CssMode::kDouble;
      } else if (c == '\'') {
        css.mode = CssMode::kSingle;
      }
      return;
    case CssMode::kSingle:
    case CssMode::kDouble:
      if (c == '\\') {
        css.escaped = true;
      } else if (c == (css.mode == CssMode::kSingle ? U'\'' : U'"') || c == '\n' || c == '\r' ||
                 c == '\f') {
        css.mode = CssMode::kCode;  // an unescaped line break ends a string too
      }
      return;
    case CssMode::kComment:
      if (css.star_seen && c == '/') css.mode = CssMode::kCode;
      css.star_seen = c == '*';
      return;
  }
}

// ---- URLs

bool IsSchemeSyntax(std::string_view s) {
  // A scheme starts with a letter and goes on with letters, digits, '+', '-' or '.'. Text such as
  // "1x" fails this, so UrlStep takes a ':' after it as part of the path.
  if (s.empty() || !IsAsciiAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAsciiAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Collects the text before the first ':', '/', '?' or '#' in url_head, since only a ':' coming
// first can end a scheme. For "ftp:" the head "ftp" has scheme syntax, so the URL is blocked
// unless IsAllowedScheme accepts it; for "a/b:c" the '/' has already settled on kPath and the ':'
// means nothing.
Result<void> UrlStep(Context& x, char32_t c) {
  switch (x.url) {
    case UrlPart::kStart:
    case UrlPart::kHead:
      if (c == ':') {
        if (x.head_dynamic) {
          return Fail(
              "a ':' after a value at the start of a URL: a value cannot supply the scheme");
        }
        x.url = IsAllowedScheme(x.url_head) || !IsSchemeSyntax(x.url_head) ? UrlPart::kPath
                                                                           : UrlPart::kBlocked;
        x.url_head.clear();
      } else if (c == '/') {
        x.url = UrlPart::kPath;
        x.url_head.clear();
      } else if (c == '?' || c == '#') {
        x.url = UrlPart::kQuery;
        x.url_head.clear();
      } else {
        x.url = UrlPart::kHead;
        // Browsers drop leading blanks and control characters, and tabs and newlines anywhere.
        bool dropped = c == '\t' || c == '\n' || c == '\r' || (x.url_head.empty() && c <= ' ');
        // Dropped characters move the state to kHead but leave url_head empty, which is how
        // EscaperOf recognises a URL that holds only blanks so far. After a value nothing is
        // collected, because a ':' fails whatever the head is.
        if (dropped || x.head_dynamic) return {};
        if (x.url_head.size() >= 64) {
          x.url = UrlPart::kPath;  // too long for any scheme worth blocking
          x.url_head.clear();
          return {};
        }
        // Lower case makes the scheme check independent of letter case. '*' is no scheme
        // character, so a ':' after a non-ASCII head leads to kPath.
        x.url_head += c < 0x80 ? static_cast<char>(AsciiLower(c)) : '*';
      }
      return {};
    case UrlPart::kPath:
      if (c == '?' || c == '#') x.url = UrlPart::kQuery;
      return {};
    case UrlPart::kQuery:
    case UrlPart::kBlocked:
      // Final for this attribute: LeaveAttr or FinishTag resets the part. A blocked URL may still
      // be written as literal text, but EscaperOf offers no escaper for a value in it.
      return {};
  }
  return {};
}

// ---- character references in attribute values that a browser decodes before running them

struct NamedRef {
  std::string_view name;
  char32_t c;
};
// The references that stand for ASCII punctuation (and the no-break space): the ones that can
// change how a script, a style or a URL reads.
// clang-format off
constexpr std::array<NamedRef, 47> kNamedRefs = {{
    {"Tab", '\t'}, {"NewLine", '\n'}, {"excl", '!'}, {"quot", '"'}, {"QUOT", '"'}, {"num", '#'},
    {"dollar", '$'}, {"percnt", '%'}, {"amp", '&'}, {"AMP", '&'}, {"apos", '\''}, {"lpar", '('},
    {"rpar", ')'}, {"ast", '*'}, {"midast", '*'}, {"plus", '+'}, {"comma", ','}, {"period", '.'},
    {"sol", '/'}, {"colon", ':'}, {"semi", ';'}, {"lt", '<'}, {"LT", '<'}, {"equals", '='},
    {"gt", '>'}, {"GT", '>'}, {"quest", '?'}, {"commat", '@'}, {"lsqb", '['}, {"lbrack", '['},
    {"bsol", '\\'}, {"rsqb", ']'}, {"rbrack", ']'}, {"Hat", '^'}, {"lowbar", '_'},
    {"UnderBar", '_'}, {"grave", '`'}, {"DiacriticalGrave", '`'}, {"lcub", '{'}, {"lbrace", '{'},
    {"verbar", '|'}, {"vert", '|'}, {"VerticalLine", '|'}, {"rcub", '}'}, {"rbrace", '}'},
    {"nbsp", 0xA0}, {"NonBreakingSpace", 0xA0}
}};
// clang-format on

// Whether c continues the reference begun in ref ("&", "&#", "&#x12", "&na" ...).
bool RefContinues(std::string_view ref, char32_t c) {
  if (ref == "&") return c == '#' || IsAsciiAlnum(c);
  // Must come before the tests for "&#", which these prefixes also start with; otherwise
  // hexadecimal letters would end the reference.
  if (ref.starts_with("&#x") || ref.starts_with("&#X")) return IsHexDigit(c);
  if (ref == "&#") return IsAsciiDigit(c) || c == 'x' || c == 'X';
  if (ref.starts_with("&#")) return IsAsciiDigit(c);
  return IsAsciiAlnum(c);
}

// The decoded characters, or the reference's own text if it turned out to be none. When
// consumed_next is false the caller still has to handle the following character.
struct RefOutcome {
  std::u32string text;
  bool consumed_next;  // the ';' that followed belongs to the reference
};

// What the browser makes of the reference ref followed by the character next.
Result<RefOutcome> ResolveRef(std::string_view ref, char32_t next) {
  // Not a reference after all, as with the '&' characters in "a && b": the text stands as written
  // and next is left to the caller.
  auto literal = [&] { return RefOutcome{std::u32string(ref.begin(), ref.end()), false}; };
  if (ref.starts_with("&#")) {
    bool hex = ref.size() > 2 && (ref[2] == 'x' || ref[2] == 'X');
    std::string_view digits = ref.substr(hex ? 3 : 2);
    if (digits.empty()) return literal();
    // Out of range on purpose: if there are too many digits to parse, this value stays and becomes
    // U+FFFD below. Eight digits fit a uint32_t in either base, up to 0xFFFFFFFF.
    uint32_t cp = 0x110000;
    if (digits.size() <= 8)
      std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // HTML replaces zero, surrogates and numbers beyond Unicode with U+FFFD.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    // A numeric reference counts without ';' too: "&#39" followed by a blank gives an apostrophe,
    // and the blank remains to be handled.
    return RefOutcome{std::u32string(1, static_cast<char32_t>(cp)), next == ';'};
  }
  std::string_view name = ref.substr(1);
  if (name.empty()) return literal();
  if (next == ';') {
    for (const NamedRef& r : kNamedRefs) {
      if (r.name == name) return RefOutcome{std::u32string(1, r.c), true};
    }
    // The name may be a real reference missing from the table. Passing it on undecoded would let
    // the tracked script, style or URL differ from the one the browser reads.
    return Fail("the character reference '&" + std::string(name) +
                ";' in a script, style or URL attribute: write the character itself");
  }
  // Without ';' only a few old names count, and in attributes not before '='.
  static constexpr std::array<std::string_view, 8> kLegacy = {"amp", "AMP", "lt",   "LT",
                                                              "gt",  "GT",  "quot", "QUOT"};
  // The name holds the whole run of letters and digits, so "&ltx" is looked up as "ltx" and stays
  // literal. Likewise "&lt=2" in a query remains a parameter named "lt".
  if (next != '=' && std::find(kLegacy.begin(), kLegacy.end(), name) != kLegacy.end()) {
    for (const NamedRef& r : kNamedRefs) {
      if (r.name == name) return RefOutcome{std::u32string(1, r.c), false};
    }
  }
  return literal();
}

// ---- the HTML tokenizer

Result<void> Step(Context& x, char32_t c);

// Remembers the element for FinishTag, which may come many attributes later. An end tag records
// kOther, as it opens no raw text. The name is cleared because attribute names reuse it.
void EndTagName(Context& x) {
  x.element = x.end_tag ? Element::kOther : ElementOf(x.name);
  x.name.clear();
}

// After '>' of a tag.
void FinishTag(Context& x) {
  // Read before the reset below wipes it. A '/' before the '>' makes no difference: "<script/>"
  // opens raw text too, as in HTML.
  Element e = x.end_tag ? Element::kOther : x.element;
  x = Context{};
  if (e != Element::kOther) {
    x.state = State::kRawText;
    x.element = e;
  }
}

// After the closing quote or the end of an unquoted attribute value.
void LeaveAttr(Context& x) {
  // The element must outlive the reset, or '>' after an attribute would no longer open the raw
  // text of a script. The script, style and URL states must not, since the next attribute starts
  // afresh.
  Element e = x.element;
  bool end_tag = x.end_tag;
  x = Context{};
  x.state = State::kTag;
  x.element = e;
  x.end_tag = end_tag;
}

void AppendLower(std::string& out, char32_t c) { AppendUtf8(out, AsciiLower(c)); }

// Receives characters after character references are decoded. Plain attributes keep no inner
// state, because their escaper is the same at any position.
Result<void> AttrInner(Context& x, char32_t c) {
  switch (x.attr) {
    case AttrKind::kUrl:
      return UrlStep(x, c);
    case AttrKind::kJs:
      return JsStep(x.js, c);
    case AttrKind::kCss:
      CssStep(x.css, c);
      return {};
    case AttrKind::kPlain:
      break;
  }
  return {};
}

// Settles a pending reference before looking at c itself. Decoded characters go straight to
// AttrInner and are not compared with the quote: in onclick="f(&quot;a" the reference opens a
// script string, while the bare quote at the end closes the attribute.
Result<void> StepQuotedValue(Context& x, char32_t c) {
  if (!x.char_ref.empty()) {
    // The limit bounds the held text; a longer run is resolved as it stands and c is then handled
    // as an ordinary character.
    if (RefContinues(x.char_ref, c) && x.char_ref.size() < 40) {
      x.char_ref += static_cast<char>(c);
      return {};
    }
    std::string ref = std::move(x.char_ref);
    x.char_ref.clear();
    Result<RefOutcome> r = ResolveRef(ref, c);
    if (!r) return Fail(r.error());
    for (char32_t d : r->text) {
      if (Result<void> s = AttrInner(x, d); !s) return s;
    }
    if (r->consumed_next) return {};
  }
  if (c == x.quote) {
    LeaveAttr(x);
    return {};
  }
  if (c == '&' && x.attr != AttrKind::kPlain) {
    x.char_ref = "&";
    return {};
  }
  return AttrInner(x, c);
}

// Title and textarea have no inner syntax to follow, so their characters are dropped here.
Result<void> RawInner(Context& x, char32_t c) {
  if (x.element == Element::kScript) return JsStep(x.js, c);
  if (x.element == Element::kStyle) CssStep(x.css, c);
  return {};
}

// Raw text ends at "</name" (any letter case) followed by a blank, '/' or '>'. What may be the
// start of that waits in raw_end, so that a template tag in the middle of it is seen.
Result<void> StepRaw(Context& x, char32_t c) {
  if (x.raw_end.empty()) {
    if (c == '<') {
      x.raw_end = "<";
      return {};
    }
    return RawInner(x, c);
  }
  std::string end_tag = "</" + std::string(ElementName(x.element));
  // The whole "</name" has been seen, and c decides. In "</scripts>" the 's' is no delimiter, so
  // the held text goes back to the script below.
  if (x.raw_end.size() == end_tag.size()) {
    if (IsHtmlSpace(c) || c == '/' || c == '>') {
      x = Context{};
      // Attributes may follow the name even in an end tag, so the rest is read as a tag up to '>';
      // with end_tag set, FinishTag then returns to text.
      x.state = State::kTag;
      x.end_tag = true;
      if (c == '>') x = Context{};
      return {};
    }
  } else if (c < 0x80) {
    std::string next = x.raw_end + static_cast<char>(c);
    if (EqualFold(next, std::string_view(end_tag).substr(0, next.size()))) {
      x.raw_end = std::move(next);
      return {};
    }
    // In a script "<!--" can make a later "</script>" not end it.
    if (x.element == Element::kScript && std::string_view("<!--").starts_with(next)) {
      if (next == "<!--") return Fail("'<!--' in a script: it changes where the script ends");
      x.raw_end = std::move(next);
      return {};
    }
  }
  // The held text was ordinary content, so it goes to the inner machine before c. In "a<b" the '<'
  // waits until 'b' rules out an end tag. Running c through StepRaw again, now with nothing held,
  // lets a second '<' start a new candidate.
  std::string held = std::move(x.raw_end);
  x.raw_end.clear();
  for (char h : held) {
    if (Result<void> r = RawInner(x, static_cast<unsigned char>(h)); !r) return r;
  }
  return StepRaw(x, c);
}

// Takes exactly one character. A state that cannot use c switches state and passes it to Step
// again, so that no character is lost at a boundary.
Result<void> Step(Context& x, char32_t c) {
  switch (x.state) {
    case State::kText:
      if (c == '<') x.state = State::kTagOpen;
      return {};
    case State::kTagOpen:
      if (IsAsciiAlpha(c)) {
        x.state = State::kTagName;
        x.end_tag = false;
        x.name.clear();
        AppendLower(x.name, c);
      } else if (c == '/') {
        x.state = State::kEndTagOpen;
      } else if (c == '!') {
        x.state = State::kMarkupOpen;
        x.name.clear();
      } else if (c == '?') {
        x.state = State::kDeclaration;
      } else {
        x.state = State::kText;
        // "a < b" is text, but in "<<b>" the second '<' must still be able to open a tag.
        return Step(x, c);
      }
      return {};
    case State::kEndTagOpen:
      if (IsAsciiAlpha(c)) {
        x.state = State::kTagName;
        x.end_tag = true;
        x.name.clear();
        AppendLower(x.name, c);
      } else if (c == '>') {
        x = Context{};
      } else {
        // A browser skips something like "</3" up to the next '>', just as it does a declaration.
        x.state = State::kDeclaration;
      }
      return {};
    case State::kMarkupOpen:
      if (c == '-' && x.name.empty()) {
        // The name field serves here to remember the first '-' of "<!--".
        x.name = "-";
        return {};
      }
      if (c == '-') {
        x = Context{};
        x.state = State::kHtmlComment;
        x.dashes = 2;  // "<!-->" and "<!--->" are whole comments
        return {};
      }
      x.name.clear();
      x.state = State::kDeclaration;
      // Run again so that the '>' in "<!>" ends the declaration at once.
      return Step(x, c);
    case State::kHtmlComment:
      if (c == '>' && (x.dashes >= 2 || x.bang)) {
        x = Context{};
      } else if (c == '-') {
        ++x.dashes;
        x.bang = false;
      } else {
        // Lets "--!>" end a comment as well: two dashes followed by '!' set the flag, and the next
        // '>' closes.
        x.bang = c == '!' && x.dashes >= 2;
        x.dashes = 0;
      }
      return {};
    case State::kDeclaration:
      if (c == '>') x = Context{};
      return {};
    case State::kTagName:
      if (IsHtmlSpace(c) || c == '/') {
        EndTagName(x);
        x.state = State::kTag;
      } else if (c == '>') {
        EndTagName(x);
        FinishTag(x);
      } else {
        AppendLower(x.name, c);
      }
      return {};
    case State::kTag:
      if (c == '>') {
        FinishTag(x);
      } else if (!IsHtmlSpace(c) && c != '/') {
        x.state = State::kAttrName;
        x.name.clear();
        AppendLower(x.name, c);
      }
      return {};
    case State::kAttrName:
    case State::kAfterAttrName:
      if (IsHtmlSpace(c)) {
        x.state = State::kAfterAttrName;
      } else if (c == '/') {
        x.state = State::kTag;
        x.name.clear();
      } else if (c == '>') {
        FinishTag(x);
      } else if (c == '=') {
        x.state = State::kBeforeValue;
        // Chosen while the name is complete. The name itself is kept through the value, because
        // Describe quotes it in messages.
        x.attr = AttrKindOf(x.name);
      } else if (x.state == State::kAttrName) {
        AppendLower(x.name, c);
      } else {
        x.state = State::kAttrName;
        x.name.clear();
        AppendLower(x.name, c);
      }
      return {};
    case State::kBeforeValue:
      if (c == '"' || c == '\'') {
        x.state = State::kQuotedValue;
        x.quote = c;
      } else if (c == '>') {
        FinishTag(x);
      } else if (!IsHtmlSpace(c)) {
        // Unquoted values accept no template value, so their content goes untracked and only their
        // end matters.
        x.state = State::kUnquotedValue;
      }
      return {};
    case State::kUnquotedValue:
      if (IsHtmlSpace(c)) {
        LeaveAttr(x);
      } else if (c == '>') {
        FinishTag(x);
      }
      return {};
    case State::kQuotedValue:
      return StepQuotedValue(x, c);
    case State::kRawText:
      return StepRaw(x, c);
  }
  return {};
}

// ---- describing a place, for messages

std::string DescribeJs(const JsState& js) {
  switch (js.mode) {
    case JsMode::kCode:
      return "script code";
    case JsMode::kSingle:
    case JsMode::kDouble:
      return "a script string";
    case JsMode::kTemplate:
      return "a script template literal";
    case JsMode::kRegex:
      return "a script regular expression";
    case JsMode::kLineComment:
    case JsMode::kBlockComment:
      return "a script comment";
  }
  return "script";
}

std::string DescribeCss(const CssState& css) {
  switch (css.mode) {
    case CssMode::kCode:
      return "style code";
    case CssMode::kSingle:
    case CssMode::kDouble:
      return "a style string";
    case CssMode::kComment:
      return "a style comment";
  }
  return "style";
}

// Completes what a value ends: a '<' held back in raw text, a '/' in code.
Result<void> Settle(Context& x) {
  // Works on what the next literal character would have decided. In "x = /<" before a value,
  // feeding the held '<' turns the pending '/' into a regular expression, so EscaperOf must run
  // after this step.
  if (x.state == State::kRawText && !x.raw_end.empty()) {
    // A lone '<' can be a comparison, but after more than that, such as "</sc", the value could
    // complete the end tag.
    if (x.raw_end != "<") return Fail("'" + x.raw_end + "' (the start of an end tag or comment)");
    x.raw_end.clear();
    if (Result<void> r = RawInner(x, '<'); !r) return r;
  }
  bool in_js = (x.state == State::kRawText && x.element == Element::kScript) ||
               (x.state == State::kQuotedValue && x.attr == AttrKind::kJs);
  if (in_js && x.js.mode == JsMode::kCode && x.js.slash_seen) {
    // The value takes the place of the character that would have resolved the '/': after "x = /"
    // it would land in a regular expression, while after "n /" the '/' is recorded as a division.
    if (x.js.slash == Slash::kRegex) return Fail("a script regular expression");
    if (x.js.slash == Slash::kUnknown) {
      return Fail("script code after a '/' that may divide or start a regular expression");
    }
    x.js.slash_seen = false;
    JsPunct(x.js, '/');
  }
  x.js.dollar_seen = false;
  x.css.slash_seen = false;
  if (x.state == State::kQuotedValue && !x.char_ref.empty()) {
    // The value could continue the reference and change what it decodes to; a single '&' is enough
    // to fail.
    return Fail("an attribute value right after '" + x.char_ref + "'");
  }
  return {};
}

// in_attr is true for script in an attribute value and false inside a script element. Regular
// expressions and comments yield no escaper, which PlaceValue reports as an error.
std::optional<Escaper> JsEscaper(const JsState& js, bool in_attr) {
  switch (js.mode) {
    case JsMode::kCode:
      return Escaper{Sink::kJsCode, in_attr};
    case JsMode::kSingle:
    case JsMode::kDouble:
      return Escaper{Sink::kJsString, in_attr};
    case JsMode::kTemplate:
      return Escaper{Sink::kJsTemplate, in_attr};
    default:
      return std::nullopt;
  }
}

std::optional<Escaper> CssEscaper(const CssState& css, bool in_attr) {
  switch (css.mode) {
    case CssMode::kCode:
      return Escaper{Sink::kCssCode, in_attr};
    case CssMode::kSingle:
    case CssMode::kDouble:
      return Escaper{Sink::kCssString, in_attr};
    case CssMode::kComment:
      break;
  }
  return std::nullopt;
}

// Expects a context that Settle has dealt with. No result means that a value may not stand there;
// tag names, attribute names and unquoted values all end in the default.
std::optional<Escaper> EscaperOf(const Context& x) {
  switch (x.state) {
    case State::kText:
      return Escaper{Sink::kHtml, false};
    case State::kRawText:
      if (x.element == Element::kScript) return JsEscaper(x.js, false);
      if (x.element == Element::kStyle) return CssEscaper(x.css, false);
      return Escaper{Sink::kRcdata, false};
    case State::kQuotedValue:
      switch (x.attr) {
        case AttrKind::kPlain:
          return Escaper{Sink::kAttr, false};
        case AttrKind::kJs:
          return JsEscaper(x.js, true);
        case AttrKind::kCss:
          return CssEscaper(x.css, true);
        case AttrKind::kUrl:
          switch (x.url) {
            case UrlPart::kStart:
              return Escaper{Sink::kUrlStart, false};
            case UrlPart::kHead:
              // Only blanks so far: still the start.
              if (x.url_head.empty() && !x.head_dynamic) return Escaper{Sink::kUrlStart, false};
              return Escaper{Sink::kUrlHead, false};
            case UrlPart::kPath:
              return Escaper{Sink::kUrlPath, false};
            case UrlPart::kQuery:
              return Escaper{Sink::kUrlQuery, false};
            case UrlPart::kBlocked:
              return std::nullopt;
          }
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

// The wording completes PlaceValue's "is not allowed in ..." message.
std::string Describe(const Context& x) {
  switch (x.state) {
    case State::kText:
      return "HTML text";
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
      return "a tag name";
    case State::kTag:
    case State::kAfterAttrName:
      return "a tag, between attributes";
    case State::kAttrName:
      return "an attribute name";
    case State::kBeforeValue:
    case State::kUnquotedValue:
      return "an unquoted attribute value";
    case State::kQuotedValue: {
      std::string d = "the value of attribute '" + x.name + "'";
      switch (x.attr) {
        case AttrKind::kJs:
          return d + " (" + DescribeJs(x.js) + ")";
        case AttrKind::kCss:
          return d + " (" + DescribeCss(x.css) + ")";
        case AttrKind::kUrl:
          return d + (x.url == UrlPart::kBlocked
                          ? " (a URL whose scheme is not http, https or mailto)"
                      : x.url == UrlPart::kQuery ? " (URL query)"
                                                 : " (URL)");
        case AttrKind::kPlain:
          break;
      }
      return d;
    }
    case State::kRawText:
      switch (x.element) {
        case Element::kScript:
          return DescribeJs(x.js);
        case Element::kStyle:
          return DescribeCss(x.css);
        default:
          return "the text of <" + std::string(ElementName(x.element)) + ">";
      }
    case State::kMarkupOpen:
    case State::kHtmlComment:
      return "an HTML comment";
    case State::kDeclaration:
      return "a <!...> declaration";
  }
  return "?";
}

Unexpected<Error> FailAt(int line, std::string_view what) {
  return Fail(std::to_string(line) + ": " + std::string(what));
}

// line is the number of the first character of text. Since x carries everything between calls, a
// tag or string may be split over several pieces of text. The count goes up after a newline is
// processed, so an error raised by the newline names the line it ends.
Result<void> Feed(Context& x, std::string_view text, int line) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = NextCodePoint(text, &i);
    if (Result<void> r = Step(x, c); !r) return FailAt(line, r.error().text());
    if (c == '\n') ++line;
  }
  return {};
}

// The escaper of a value tag at x, and x after the value.
Result<Escaper> PlaceValue(Context& x) {
  if (Result<void> r = Settle(x); !r) return Fail("is not allowed after " + r.error().text());
  std::optional<Escaper> e = EscaperOf(x);
  if (!e) return Fail("is not allowed in " + Describe(x));
  // The value acts as an operand, so a '/' after it divides and does not open a regular
  // expression.
  if (e->sink == Sink::kJsCode) JsAfterExpression(x.js);
  if (e->sink == Sink::kUrlStart || e->sink == Sink::kUrlHead) {
    // The head now depends on the value, so a literal ':' makes UrlStep fail until a '/', '?' or
    // '#' ends the head.
    x.url = UrlPart::kHead;
    x.head_dynamic = true;
    x.url_head.clear();
  }
  return *e;
}

// Returns nullopt when the two paths end in places that cannot be treated alike, for example one
// inside a script string and the other in code. Equal contexts come back untouched; otherwise
// harmless differences are levelled first and the two are compared again.
std::optional<Context> Merge(Context a, Context b) {
  if (a == b) return a;
  for (Context* x : {&a, &b}) {
    if (x->state == State::kAttrName || x->state == State::kAfterAttrName) {
      // An attribute without a value on one path, as in "<input checked" against "<input ", leaves
      // both between attributes.
      x->state = State::kTag;
      x->name.clear();
    }
    // These only help to work out slash, which is compared separately, so "a" and "b" on two paths
    // may still merge.
    x->js.word.clear();
    x->js.in_word = false;
    x->js.prev = 0;
  }
  // One path ending in "a" and the other in "a +" disagree on a following '/'. That is no error
  // yet: the next word or operator settles slash again, and JsStep fails only if a '/' needs the
  // answer first.
  if (a.js.slash != b.js.slash) a.js.slash = b.js.slash = Slash::kUnknown;
  auto unsettled = [](const Context& x) {
    return x.url == UrlPart::kStart || x.url == UrlPart::kHead;
  };
  if (a.state == State::kQuotedValue && a.attr == AttrKind::kUrl && unsettled(a) && unsettled(b) &&
      (a.url != b.url || a.url_head != b.url_head || a.head_dynamic != b.head_dynamic)) {
    // Different heads, such as "java" and an empty one, are treated like a value, so that a later
    // ':' fails. If both heads are the same and neither holds a value, as with kStart against a
    // single blank, the result stays static.
    bool dynamic = a.head_dynamic || b.head_dynamic || a.url_head != b.url_head;
    for (Context* x : {&a, &b}) {
      x->url = UrlPart::kHead;
      x->head_dynamic = dynamic;
      if (dynamic) x->url_head.clear();
    }
  }
  if (a == b) return a;
  return std::nullopt;
}

}  // namespace orvane::http::tmpl
