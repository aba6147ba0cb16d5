// HTML templates: what each kind of value becomes in each place, the templates that must not
// load, sections and lookup, includes, and loading from files.
#include "http/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace orvane::http {
namespace {

using V = TemplateValue;
using M = TemplateValue::Map;
using L = TemplateValue::List;

// Shorthands for values trusted in one kind of place. The tables also put them in places of
// another kind, where they must come out escaped or filtered like plain strings.
V Html(std::string s) { return V::Trusted(V::Trust::kHtml, std::move(s)); }
V Js(std::string s) { return V::Trusted(V::Trust::kJs, std::move(s)); }
V Css(std::string s) { return V::Trusted(V::Trust::kCss, std::move(s)); }

// Would end a script element and open a second one if '<' and '/' came through unescaped.
const char kScriptBreak[] = "</script><script>alert(1)</script>";
// Would close a double-quoted attribute and start an event handler if the quote came through.
const char kAttrBreak[] = "\" onmouseover=\"x";
// The letter after the escape must not be a hex digit, because a \x escape takes in as many hex
// digits as follow: "\xA8b" would be read as one oversized number.
const char kLineSep[] = "a\xE2\x80\xA8z";  // U+2028 between two letters

// Loads the text as the only template of a fresh set and renders it. A load error and a render
// error come back through the same Result, so callers that expect success print its text to tell
// which step failed.
Result<std::string> RenderOne(const std::string& text, const V& data) {
  TemplateSet set;
  if (Result<void> r = set.Add("t", text); !r) return Fail(r.error());
  return set.Render("t", data);
}

// The fields are filled in order by the braces of the table. V is built straight from literals,
// lists and maps there, so the table also exercises those conversions.
struct RenderCase {
  std::string tmpl;
  V x;  // the data is {"x": x}
  std::string want;
};

// Every place with plain values (hostile ones included) and with each trusted kind, in and out
// of its own place.
const std::vector<RenderCase>& EscapeCases() {
  // Built once, on the first call. The largest uint64_t is expected as 18446744073709551616, one
  // more than the integer, because that is the nearest double, 2^64. The expected "ZgotmplZ" is
  // what the style filter puts in place of a refused value, and "#ZgotmplZ" what the URL filter
  // does. For the percent cases, "100%-%41-" followed by C3 A9 keeps the finished escape "%41",
  // while the lone '%' becomes "%25" and the two bytes become "%C3%A9".
  static const std::vector<RenderCase> cases = {
      // HTML text: only trusted HTML stays as it is.
      {"<p>{{x}}</p>", "<b>\"Tom\" & 'Jerry'</b>",
       "<p>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;</p>"},
      {"<p>{{x}}</p>", kScriptBreak, "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{x}}</p>", Html("<b>bold</b>"), "<p><b>bold</b></p>"},
      {"<p>{{x}}</p>", Js(kScriptBreak),
       "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{x}}</p>", Css("</style>"), "<p>&lt;/style&gt;</p>"},
      {"{{x}}", 42, "42"},
      {"{{x}}", -7, "-7"},
      {"{{x}}", 0.1 + 0.2, "0.30000000000000004"},
      {"{{x}}", 2.0, "2"},
      {"{{x}}", 1e21, "1e+21"},
      {"{{x}}", true, "true"},
      {"{{x}}", false, "false"},
      {"[{{x}}]", V(), "[]"},
      {"{{x}}", L{1, "a", true, V()}, "[1,&#34;a&#34;,true,null]"},
      {"{{x}}", M{{"a", 1}, {"b", L{2.5}}}, "{&#34;a&#34;:1,&#34;b&#34;:[2.5]}"},
      {"{{x}}", std::numeric_limits<uint64_t>::max(), "18446744073709551616"},
      {"{{x}}", size_t{3}, "3"},

      // RCDATA: everything is text, and the end tag is found in any letter case.
      {"<title>{{x}}</title>", Html("</title><script>"),
       "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{x}}</textarea>", Html("</textarea><b>"),
       "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      {"<textarea>{{x}}</textarea>", Js("a<b"), "<textarea>a&lt;b</textarea>"},
      {"<TITLE>{{x}}</Title >{{x}}", Html("<i>"), "<TITLE>&lt;i&gt;</Title ><i>"},

      // Plain attributes: both quotes are always escaped.
      {"<a title=\"{{x}}\">", kAttrBreak, "<a title=\"&#34; onmouseover=&#34;x\">"},
      {"<a title='{{x}}'>", "it's", "<a title='it&#39;s'>"},
      {"<a title=\"{{x}}\">", Html("<b>"), "<a title=\"&lt;b&gt;\">"},
      {"<a title=\"{{x}}\">", Js("f('x')"), "<a title=\"f(&#39;x&#39;)\">"},
      {"<a title=\"{{x}}\">", Css("a\"b"), "<a title=\"a&#34;b\">"},
      {"<option value=\"a\" label=\"{{x}}\">", 5, "<option value=\"a\" label=\"5\">"},

      // URL attribute, value at its start: the scheme is checked.
      {"<a href=\"{{x}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{x}}\">", "JaVaScRiPt:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{x}}\">", " \x01\tjavascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{x}}\">", "java\tscr\nipt:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{x}}\">", "data:text/html,x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\" {{x}}\">", "javascript:alert(1)", "<a href=\" #ZgotmplZ\">"},
      {"<a HREF=\"{{x}}\">", "vbscript:x", "<a HREF=\"#ZgotmplZ\">"},
      {"<img src=\"{{x}}\">", Js("javascript:alert(1)"), "<img src=\"#ZgotmplZ\">"},
      {"<form action=\"{{x}}\">", Html("javascript:x"), "<form action=\"#ZgotmplZ\">"},
      {"<svg><use xlink:href=\"{{x}}\"/></svg>", "javascript:x",
       "<svg><use xlink:href=\"#ZgotmplZ\"/></svg>"},
      {"<a href=\"{{x}}\">", "https://e.com/a b?q=\"x\"&r=<1>#f",
       "<a href=\"https://e.com/a%20b?q=%22x%22&amp;r=%3C1%3E#f\">"},
      {"<a href=\"{{x}}\">", "HTTP://e.com", "<a href=\"HTTP://e.com\">"},
      {"<a href=\"{{x}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
      {"<a href=\"{{x}}\">", "/path/a:b", "<a href=\"/path/a:b\">"},
      {"<a href=\"{{x}}\">", "100%-%41-\xC3\xA9", "<a href=\"100%25-%41-%C3%A9\">"},
      {"<a href='{{x}}'>", "x' onmouseover='y", "<a href='x%27%20onmouseover=%27y'>"},
      {"<a href=\"/{{x}}\">", std::string("a\0b", 3), "<a href=\"/a%00b\">"},
      // ... after literal text (the path): the scheme is settled, structure is kept.
      {"<a href=\"/u/{{x}}\">", "a b/c?d=\"e\"", "<a href=\"/u/a%20b/c?d=%22e%22\">"},
      {"<a href=\"/u/{{x}}\">", Html("<i>"), "<a href=\"/u/%3Ci%3E\">"},
      // ... while the scheme is not settled, no ':' can make one.
      {"<a href=\"java{{x}}\">", "script:alert(1)", "<a href=\"javascript%3Aalert(1)\">"},
      // ... after '?' or '#': everything but unreserved characters is encoded.
      {"<a href=\"/s?q={{x}}\">", "a b&c=d/\xC3\xA9", "<a href=\"/s?q=a%20b%26c%3Dd%2F%C3%A9\">"},
      {"<a href=\"#{{x}}\">", "a b", "<a href=\"#a%20b\">"},
      {"<a href=\"/s&quest;q={{x}}\">", "a/b", "<a href=\"/s&quest;q=a%2Fb\">"},
      {"<a href=\"/s?a=1&amp;q={{x}}\">", Js("'x'"), "<a href=\"/s?a=1&amp;q=%27x%27\">"},

      // JavaScript attributes: as in script, then escaped for the attribute.
      {"<b onclick=\"f({{x}})\">", kAttrBreak,
       "<b onclick=\"f(&#34;\\&#34; onmouseover=\\&#34;x&#34;)\">"},
      {"<b onclick=\"f({{x}})\">", 3, "<b onclick=\"f(3)\">"},
      {"<b onclick=\"f({{x}})\">", L{1, "a"}, "<b onclick=\"f([1,&#34;a&#34;])\">"},
      {"<b onclick=\"f({{x}})\">", Js("g(\"hi\")"), "<b onclick=\"f(g(&#34;hi&#34;))\">"},
      {"<b onclick=\"f({{x}})\">", Html("<i>"), "<b onclick=\"f(&#34;\\u003ci\\u003e&#34;)\">"},
      {"<b onclick=\"f({{x}})\">", Css("a"), "<b onclick=\"f(&#34;a&#34;)\">"},
      {"<b ONCLICK=\"f('{{x}}')\">", "it's \"q\" </a>",
       "<b ONCLICK=\"f('it\\u0027s \\u0022q\\u0022 \\u003c\\u002fa\\u003e')\">"},
      {"<b onclick=\"f('{{x}}')\">", Js("'); alert(1); ('"),
       "<b onclick=\"f('\\u0027); alert(1); (\\u0027')\">"},
      // The browser decodes the attribute before running it: &quot; opens a string.
      {"<b onclick=\"f(&quot;{{x}}&quot;)\">", "\"); alert(1); (\"",
       "<b onclick=\"f(&quot;\\u0022); alert(1); (\\u0022&quot;)\">"},
      {"<b onclick=\"f(&#39;{{x}}&#x27;)\">", "a", "<b onclick=\"f(&#39;a&#x27;)\">"},

      // Style attributes.
      {"<p style=\"color: {{x}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{x}}\">", "#f0f", "<p style=\"color: #f0f\">"},
      {"<p style=\"width: {{x}}\">", "10% 2.5em", "<p style=\"width: 10% 2.5em\">"},
      {"<p style=\"color: {{x}}\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{x}}\">", "UrL(x)", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{x}}\">", "red; background: blue", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{x}}\">", "\" onclick=\"x", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{x}}\">", std::string("red\0", 4), "<p style=\"color: ZgotmplZ\">"},
      {"<p STYLE=\"{{x}}\">", Css("color: red; content: \"<\""),
       "<p STYLE=\"color: red; content: &#34;&lt;&#34;\">"},
      {"<p style=\"color: {{x}}\">", Html("blue"), "<p style=\"color: blue\">"},
      {"<p style=\"color: {{x}}\">", Js("f()"), "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"font-family: '{{x}}'\">", "a'b </style>",
       "<p style=\"font-family: 'a\\27 b \\3c \\2f style\\3e '\">"},
      {"<p style=\"font-family: &quot;{{x}}&quot;\">", Css("x\""),
       "<p style=\"font-family: &quot;x\\22 &quot;\">"},

      // Script code: a JSON value that cannot end the script.
      {"<script>var x = {{x}};</script>", kScriptBreak,
       "<script>var x = \"\\u003c\\u002fscript\\u003e\\u003cscript\\u003ealert(1)\\u003c\\u002fscr"
       "ipt\\u003e\";</script>"},
      {"<script>var x = {{x}};</script>", M{{"a", L{1, 2.5, true, V()}}, {"b", "x'y&"}},
       "<script>var x = {\"a\":[1,2.5,true,null],\"b\":\"x\\u0027y\\u0026\"};</script>"},
      {"<script>var x = {{x}};</script>", kLineSep, "<script>var x = \"a\\u2028z\";</script>"},
      {"<script>var x = {{x}};</script>", V(), "<script>var x = null;</script>"},
      {"<script>var x = {{x}};</script>", std::numeric_limits<double>::quiet_NaN(),
       "<script>var x = null;</script>"},
      {"<script>var x = {{x}};</script>", false, "<script>var x = false;</script>"},
      {"<script>var x = {{x}};</script>", Js("f(\"a\")"), "<script>var x = f(\"a\");</script>"},
      {"<script>var x = {{x}};</script>", Html("<b>"),
       "<script>var x = \"\\u003cb\\u003e\";</script>"},
      {"<script>var x = {{x}};</script>", Css("a</style>"),
       "<script>var x = \"a\\u003c\\u002fstyle\\u003e\";</script>"},
      {"<SCRIPT type=\"module\">var x = {{x}};</SCRIPT>", 1,
       "<SCRIPT type=\"module\">var x = 1;</SCRIPT>"},
      // Script strings.
      {"<script>var s = '{{x}}';</script>", kScriptBreak,
       "<script>var s = '\\u003c\\u002fscript\\u003e\\u003cscript\\u003ealert(1)\\u003c\\u002fscrip"
       "t\\u003e';</script>"},
      {"<script>var s = \"{{x}}\";</script>", "a\nb\r'\"\\`=&\x01",
       "<script>var s = "
       "\"a\\u000ab\\u000d\\u0027\\u0022\\u005c\\u0060\\u003d\\u0026\\u0001\";</script>"},
      {"<script>var s = '{{x}}';</script>", kLineSep, "<script>var s = 'a\\u2028z';</script>"},
      {"<script>var s = '{{x}}';</script>", Js("'x'"),
       "<script>var s = '\\u0027x\\u0027';</script>"},
      {"<script>var s = '{{x}}';</script>", L{"a"},
       "<script>var s = '[\\u0022a\\u0022]';</script>"},
      {"<script>var t = `${a} {{x}}`;</script>", "${alert(1)}",
       "<script>var t = `${a} \\u0024\\u007balert(1)}`;</script>"},
      {"<script>var t = `${ {b: 1}.b } {{x}}`;</script>", "a",
       "<script>var t = `${ {b: 1}.b } a`;</script>"},
      {"<script>var t = `${ {{x}} }`;</script>", "a", "<script>var t = `${ \"a\" }`;</script>"},
      // What the tracker must tell apart: regular expressions, division, comments, end tags.
      {"<script>var r = /\"/g; s = \"{{x}}\";</script>", "a",
       "<script>var r = /\"/g; s = \"a\";</script>"},
      {"<script>var r = /[/\"]/; s = \"{{x}}\";</script>", "a",
       "<script>var r = /[/\"]/; s = \"a\";</script>"},
      {"<script>function f() { return /'/.test(s) } s = '{{x}}';</script>", "a",
       "<script>function f() { return /'/.test(s) } s = 'a';</script>"},
      {"<script>y = a / 2, z = b++ / 3; s = '{{x}}';</script>", "a",
       "<script>y = a / 2, z = b++ / 3; s = 'a';</script>"},
      {"<script>y = {{x}} / 2; s = '{{x}}';</script>", 4, "<script>y = 4 / 2; s = '4';</script>"},
      {"<script>// '\n/* ' */ x = {{x}};</script>", 1, "<script>// '\n/* ' */ x = 1;</script>"},
      {"<script>// c\xE2\x80\xA8x = {{x}};</script>", 1, "<script>// c\xE2\x80\xA8x = 1;</script>"},
      {"<script>s = \"</scripty>\"; x = {{x}};</script>", 1,
       "<script>s = \"</scripty>\"; x = 1;</script>"},
      {"<script>a = b < {{x}};</script>", 1, "<script>a = b < 1;</script>"},
      {"<script>a = 1;</SCRIPT >{{x}}", Html("<i>"), "<script>a = 1;</SCRIPT ><i>"},

      // Style code and strings.
      {"<style>p { color: {{x}}; }</style>", "red", "<style>p { color: red; }</style>"},
      {"<style>p { color: {{x}}; }</style>", "</style><script>",
       "<style>p { color: ZgotmplZ; }</style>"},
      {"<style>p { color: {{x}}; }</style>", Css("red } body { color: blue"),
       "<style>p { color: red } body { color: blue; }</style>"},
      {"<style>p { color: {{x}}; }</style>", Html("blue"), "<style>p { color: blue; }</style>"},
      {"<style>p { color: {{x}}; }</style>", Js("a(1)"), "<style>p { color: ZgotmplZ; }</style>"},
      {"<style>p { font-family: \"{{x}}\"; }</style>", "</style>",
       "<style>p { font-family: \"\\3c \\2f style\\3e \"; }</style>"},
      {"<style>p { font-family: \"{{x}}\"; }</style>", Css("\xC3\xA9\n"),
       "<style>p { font-family: \"\\e9 \\a \"; }</style>"},
      {"<style>/* ' */ p { color: {{x}}; }</style>", "red",
       "<style>/* ' */ p { color: red; }</style>"},

      // Comments and declarations end where a browser ends them.
      {"<!-- <script> -->{{x}}", "<b>", "<!-- <script> -->&lt;b&gt;"},
      {"<!-->{{x}}", "<b>", "<!-->&lt;b&gt;"},
      {"<!DOCTYPE html><p>{{x}}", "<b>", "<!DOCTYPE html><p>&lt;b&gt;"},
      {"<p>a < b {{x}}</p>", "<b>", "<p>a < b &lt;b&gt;</p>"},
  };
  return cases;
}

// Compares whole outputs, so the literal text around a value must also come through unchanged. The
// tracker cases show a misreading in the result. If the quote in the regular expression of "r =
// /\"/g; s = \"{{x}}\"" were taken as the start of a string, the next quote would close it and the
// value would land in code. The output would then be s = ""a"" instead of s = "a".
TEST(TemplateTest, EscapesEachValueForItsPlace) {
  for (const RenderCase& c : EscapeCases()) {
    // Names the template in the message of a failing case, since all cases share the same
    // assertions.
    SCOPED_TRACE(c.tmpl);
    Result<std::string> got = RenderOne(c.tmpl, M{{"x", c.x}});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The line is where the error must be reported, counted from 1. The fragment may be any part of
// the message, so a case can check only the words that matter to it.
struct LoadErrorCase {
  std::string tmpl;
  int line;
  std::string fragment;
};

// Each template here must fail in Add, before any data is given. An unclosed section is reported
// at the line that opens it, while a wrong closing tag is reported at its own line and names the
// opening line in its text.
TEST(TemplateTest, RejectsTemplatesThatCannotBeEscapedSafely) {
  std::string deep;
  // One level more than the 64 allowed. The sections are never closed either, so this case also
  // expects the depth error to be the one reported, not the missing end.
  for (int i = 0; i < 65; ++i) deep += "{{#a}}";
  // In "r = /{{x}}/" the value comes right after the '/', before a next character has told whether
  // a comment or a regular expression begins, so its message differs from that of "/a{{x}}/". The
  // section cases fail because the text after a section would read differently depending on
  // whether its body was shown: after "{{#a}}<a href=\"{{/a}}" it would be either HTML text or a
  // URL.
  const std::vector<LoadErrorCase> cases = {
      {"a\n\nb {{x", 3, "'{{' without a closing '}}'"},
      {"{{{x}}}", 1, "there is no unescaped output"},
      {"\n{{&x}}", 2, "there is no unescaped output"},
      {"{{=<% %>=}}", 1, "delimiters cannot be changed"},
      {"{{ }}", 1, "empty tag"},
      {"{{a..b}}", 1, "bad name 'a..b'"},
      {"{{a b}}", 1, "bad name 'a b'"},
      {"{{> a b}}", 1, "an include names one template"},
      {"x\n{{#a}}\ny", 2, "the section 'a' is not closed"},
      {"{{#a}}\n{{/b}}", 2, "'{{/b}}' does not close the section 'a' opened on line 1"},
      {"x\n{{/a}}", 2, "'{{/a}}' closes no open section"},
      {deep, 1, "sections nested deeper than 64"},
      // Places that take no value.
      {"<{{x}}>", 1, "{{x}} is not allowed in a tag name"},
      {"</{{x}}>", 1, "{{x}} is not allowed in a tag name"},
      {"<a {{x}}>", 1, "{{x}} is not allowed in a tag, between attributes"},
      {"<a\nb=\"1\" {{x}}>", 2, "{{x}} is not allowed in a tag, between attributes"},
      {"<a x{{x}}>", 1, "{{x}} is not allowed in an attribute name"},
      {"<a href={{x}}>", 1, "{{x}} is not allowed in an unquoted attribute value"},
      {"<a title=a{{x}}>", 1, "{{x}} is not allowed in an unquoted attribute value"},
      {"<!-- {{x}} -->", 1, "{{x}} is not allowed in an HTML comment"},
      {"<!DOCTYPE {{x}}>", 1, "{{x}} is not allowed in a <!...> declaration"},
      {"<script>\n// {{x}}\n</script>", 2, "{{x}} is not allowed in a script comment"},
      {"<script>/* {{x}} */</script>", 1, "{{x}} is not allowed in a script comment"},
      {"<script>r = /a{{x}}/;</script>", 1, "{{x}} is not allowed in a script regular expression"},
      {"<script>r = /{{x}}/;</script>", 1,
       "{{x}} is not allowed after a script regular expression"},
      {"<style>/* {{x}} */</style>", 1, "{{x}} is not allowed in a style comment"},
      {"<b onclick=\"// {{x}}\">", 1,
       "{{x}} is not allowed in the value of attribute 'onclick' (a script comment)"},
      {"<a href=\"javascript:{{x}}\">", 1,
       "the value of attribute 'href' (a URL whose scheme is not http, https or mailto)"},
      {"<a href=\" Data:text/html,{{x}}\">", 1, "a URL whose scheme is not http, https or mailto"},
      {"<a href=\"{{x}}:80\">", 1, "a value cannot supply the scheme"},
      {"<script></scr{{x}}ipt>", 1, "{{x}} is not allowed after '</scr'"},
      {"<script>\n<!-- </script>", 2, "'<!--' in a script"},
      {"<b onclick=\"f(&hellip;{{x}})\">", 1, "the character reference '&hellip;'"},
      {"<b onclick=\"a='&{{x}}'\">", 1, "right after '&'"},
      // Sections must end where they began.
      {"{{#a}}<a href=\"{{/a}}\">", 1,
       "the section 'a' ends in a different context than it began (began in HTML text, ends in "
       "the value of attribute 'href' (URL))"},
      {"<script>\n{{^a}}'{{/a}}\n</script>", 2, "the section 'a' ends in a different context"},
      {"<p {{#a}}title=\"{{/a}}\">", 1, "the section 'a' ends in a different context"},
      {"<a href=\"{{#a}}/x{{/a}}?q={{q}}\">", 1, "the section 'a' ends in a different context"},
      {"<script>x = {{#a}}1{{/a}}/2/g;</script>", 1,
       "a '/' after a section that changed whether it would divide"},
      // Includes go in HTML text only.
      {"<a title=\"{{> other}}\">", 1,
       "the include of 'other' is in the value of attribute "
       "'title': includes are allowed in HTML text only"},
      {"<script>{{> other}}</script>", 1, "includes are allowed in HTML text only"},
  };
  for (const LoadErrorCase& c : cases) {
    SCOPED_TRACE(c.tmpl);
    TemplateSet set;
    Result<void> r = set.Add("t", c.tmpl);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("t:" + std::to_string(c.line) + ": "))
        << r.error().text();
    EXPECT_NE(r.error().text().find(c.fragment), std::string::npos) << r.error().text();
    // A failed Add must not leave a half-loaded template behind under that name.
    EXPECT_FALSE(set.Has("t"));
  }
}

// Unlike RenderCase, data is the whole root value and not just what x stands for, so a case can
// nest maps or pass a bare scalar.
struct SectionCase {
  std::string tmpl;
  V data;
  std::string want;
};

// Covers which value a name finds and how often a section's body is written. A list repeats the
// body with each item as the current value, a map shows it once with its own names in front, and
// another value that is not falsy shows it once as "{{.}}".
TEST(TemplateTest, SectionsAndLookup) {
  // Lookup goes from the innermost value outwards. With a = {b: [{c: 1}, {}], c: 2} the first item
  // gives 1; the second is empty, so c is found in a and gives 2, hence "12". For a dotted name,
  // once "b" is found in a = {b: {}} the search stays there, and the outer b.c is not used. The
  // last case expects "%3A" although the value stands at the start of the URL: the body may run
  // again after a value has already been written, so the ':' is encoded as it is for an unsettled
  // scheme.
  const std::vector<SectionCase> cases = {
      {"<ul>{{#items}}<li>{{name}}</li>{{/items}}</ul>",
       M{{"items", L{M{{"name", "a"}}, M{{"name", "<b>"}}}}},
       "<ul><li>a</li><li>&lt;b&gt;</li></ul>"},
      {"{{#xs}}[{{.}}]{{/xs}}", M{{"xs", L{1, "b"}}}, "[1][b]"},
      {"{{#user}}{{name}} ({{role}}){{/user}}", M{{"user", M{{"name", "Ann"}}}, {"role", "admin"}},
       "Ann (admin)"},
      {"{{#n}}n={{.}}{{/n}}", M{{"n", 5}}, "n=5"},
      {"{{#a}}{{#b}}{{c}}{{/b}}{{/a}}", M{{"a", M{{"b", L{M{{"c", 1}}, M{}}}, {"c", 2}}}}, "12"},
      {"{{a.b.c}}|{{a.x.c}}|{{missing}}", M{{"a", M{{"b", M{{"c", "deep"}}}}}}, "deep||"},
      {"<script>var x = {{missing}};</script>", M{}, "<script>var x = null;</script>"},
      // Only the first name falls back to outer values.
      {"{{#a}}{{b.c}}{{/a}}", M{{"a", M{{"b", M{}}}}, {"b", M{{"c", "top"}}}}, ""},
      {"{{#a}}{{b.c}}{{/a}}", M{{"a", M{{"z", 1}}}, {"b", M{{"c", "top"}}}}, "top"},
      {"{{^items}}none{{/items}}", M{{"items", L{}}}, "none"},
      {"{{^items}}none{{/items}}", M{}, "none"},
      {"{{^items}}none{{/items}}", M{{"items", L{1}}}, ""},
      {"{{#a.b}}{{.}}{{/a.b}}", M{{"a", M{{"b", "x"}}}}, "x"},
      {"top={{.}} {{x}}", "scalar", "top=scalar "},
      {"<option value=\"a\"{{#sel}} selected{{/sel}}>", M{{"sel", true}},
       "<option value=\"a\" selected>"},
      {"<option value=\"a\"{{#sel}} selected{{/sel}}>", M{{"sel", false}}, "<option value=\"a\">"},
      {"<input disabled{{#on}} checked{{/on}} name=\"{{n}}\">", M{{"on", true}, {"n", 1}},
       "<input disabled checked name=\"1\">"},
      {"<input {{#on}}checked {{/on}}name=\"{{n}}\">", M{{"on", true}, {"n", "\""}},
       "<input checked name=\"&#34;\">"},
      {"<a class=\"{{#on}}on {{/on}}x\" href=\"/p{{#q}}/{{q}}{{/q}}\">", M{{"on", 1}, {"q", "a b"}},
       "<a class=\"on x\" href=\"/p/a%20b\">"},
      {"<script>var xs = [{{#xs}}{{.}},{{/xs}}];</script>", M{{"xs", L{"a", 2}}},
       "<script>var xs = [\"a\",2,];</script>"},
      {"<script>var s = '{{#xs}}{{.}} {{/xs}}';</script>", M{{"xs", L{"a'", "b"}}},
       "<script>var s = 'a\\u0027 b ';</script>"},
      // A body that changes the meaning of '/' is read again from the joined context.
      {"<script>x = {{#a}}1{{/a}}{{^a}}2{{/a}};</script>", M{{"a", true}},
       "<script>x = 1;</script>"},
      {"<a href=\"{{#a}}{{a}}{{/a}}/x\">", M{{"a", "javascript:1"}},
       "<a href=\"javascript%3A1/x\">"},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Result<std::string> got = RenderOne(c.tmpl, c.data);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Null, false, empty text, an empty list and an empty map count as false, and so does trusted text
// that is empty. Zero and "0" count as true, so a count of 0 still shows its section. A list with
// one null item is not empty and runs its body once.
TEST(TemplateTest, FalsyValuesSkipSectionsAndOthersShowThem) {
  const std::vector<std::pair<V, std::string>> cases = {
      {V(), "F"},      {false, "F"},         {"", "F"},       {L{}, "F"}, {M{}, "F"},
      {Html(""), "F"}, {true, "T"},          {0, "T"},        {0.0, "T"}, {"0", "T"},
      {L{V()}, "T"},   {M{{"a", V()}}, "T"}, {Css("a"), "T"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The normal and the inverted section stand side by side, so a result of exactly "T" or "F"
    // also shows that one of them was written and the other was not.
    Result<std::string> got = RenderOne("{{#x}}T{{/x}}{{^x}}F{{/x}}", M{{"x", cases[i].first}});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, cases[i].second) << "case " << i;
  }
  // A name that is not in the data at all must behave like one that is null.
  Result<std::string> absent = RenderOne("{{#x}}T{{/x}}{{^x}}F{{/x}}", M{});
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "F");
}

// An included template sees the values of the place that includes it: "item" takes name from the
// current list item and owner from the root of the page. The same name is escaped separately in
// the attribute and in the text.
TEST(TemplateTest, IncludesShareTheValueStack) {
  TemplateSet set;
  // Add accepts includes of templates that are not in the set yet, so the order of these calls is
  // free. Check is what needs all of them to be present.
  ASSERT_TRUE(set.Add("page", "<ul>{{#items}}{{> item}}{{/items}}</ul>{{> footer}}"));
  ASSERT_TRUE(set.Add("item", "<li title=\"{{name}}\">{{name}} of {{owner}}</li>"));
  ASSERT_TRUE(set.Add("footer", "<p>{{owner}}</p>"));
  // Includes itself, which Check must accept, because how deep it goes depends on the data.
  ASSERT_TRUE(set.Add("tree", "<li>{{name}}{{#children}}<ul>{{> tree}}</ul>{{/children}}</li>"));
  ASSERT_TRUE(set.Check());
  Result<std::string> page =
      set.Render("page", M{{"owner", "<me>"}, {"items", L{M{{"name", "a\""}}, M{{"name", "b"}}}}});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(*page,
            "<ul><li title=\"a&#34;\">a&#34; of &lt;me&gt;</li><li title=\"b\">b of "
            "&lt;me&gt;</li></ul><p>&lt;me&gt;</p>");
  // An include that recurses through the data ends with it.
  Result<std::string> tree =
      set.Render("tree", M{{"name", "r"}, {"children", L{M{{"name", "c"}, {"children", L{}}}}}});
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, "<li>r<ul><li>c</li></ul></li>");

  // An unknown name is an error of Render, not an empty result.
  Result<std::string> unknown = set.Render("nope", M{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no template named 'nope'");
}

// The two templates include each other unconditionally, so no data can end the recursion. Check
// passes, since both names exist and both templates end in HTML text; the depth limit of 32 turns
// the endless recursion into an error at render time.
TEST(TemplateTest, IncludeCycleFailsToRender) {
  TemplateSet set;
  ASSERT_TRUE(set.Add("a", "<p>{{> b}}</p>"));
  // The line break and the empty section put other parts in front of the include, so it is not the
  // first thing in its template.
  ASSERT_TRUE(set.Add("b", "\n{{#x}}{{/x}}{{> a}}"));
  ASSERT_TRUE(set.Check());
  Result<std::string> r = set.Render("a", M{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("includes nested deeper than 32"), std::string::npos)
      << r.error().text();
}

// Covers what can only be judged across templates: whether an included name exists, and whether
// the included template ends in HTML text, which the text after the include relies on. Both errors
// point at the line of the include.
TEST(TemplateTest, CheckFindsBadIncludes) {
  TemplateSet set;
  ASSERT_TRUE(set.Add("page", "<p>\n{{> missing}}</p>"));
  Result<void> r = set.Check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "page:2: include of unknown template 'missing'");

  // The text of "page" would read well if the include were pasted in, since "start" leaves an
  // attribute open and the page closes it. It must be refused all the same, because each template
  // is read on its own, and the rest of the page has been read as HTML text.
  TemplateSet open;
  ASSERT_TRUE(open.Add("page", "<div>{{> start}}\">x</a></div>"));
  ASSERT_TRUE(open.Add("start", "<a href=\""));  // fine on its own
  r = open.Check();
  ASSERT_FALSE(r);
  // The error is reported against the template that includes, not the included one, which loads
  // without an error.
  EXPECT_EQ(r.error().text(),
            "page:1: the included template 'start' ends in the value of attribute 'href' (URL), "
            "not in HTML text");

  // A second Add under the same name is refused rather than replacing the first template.
  Result<void> again = open.Add("page", "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "page: a template named 'page' is already in the set");
}

// Gives each test an empty directory with the subdirectories a and b. Two are needed so that files
// with the same base name can exist side by side.
class TemplateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the path, which works because they run one after another and each cleans up.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvane-template-test-" + std::to_string(::getpid()));
    // A run that was cut short may have left files behind under a process id that is now in use
    // again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, which the tests pass to ParseFiles and expect again in its errors. The
  // directory in rel must exist already, since opening a file does not create it.
  std::string Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = dir_ / rel;
    // Binary mode keeps line breaks as written. The stream is a temporary, so the file is flushed
    // and closed at the end of this statement, before a test reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  std::filesystem::path dir_;
};

// The directory is dropped from the name but the extension is kept, so an include has to say
// "row.tmpl". The page is listed before the row it includes, so includes must be resolved only
// after all files are loaded.
TEST_F(TemplateFilesTest, NamesTemplatesByBaseName) {
  std::string page = Write("a/default.tmpl", "<h1>{{title}}</h1>{{> row.tmpl}}");
  std::string row = Write("b/row.tmpl", "<p>{{title}}</p>");
  Result<TemplateSet> set = TemplateSet::ParseFiles({page, row});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->Has("default.tmpl"));
  EXPECT_TRUE(set->Has("row.tmpl"));
  // The path itself is not a second name for the template.
  EXPECT_FALSE(set->Has(page));
  Result<std::string> out = set->Render("default.tmpl", M{{"title", "<T>"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "<h1>&lt;T&gt;</h1><p>&lt;T&gt;</p>");
}

// Errors give the path as passed in rather than the template name, so the file can be found
// directly. The cases go through a file that does not parse, one that cannot be read, two that
// clash and one with a bad include.
TEST_F(TemplateFilesTest, ErrorsNameTheFileAndLine) {
  std::string good = Write("a/good.tmpl", "<p>{{x}}</p>");
  std::string bad = Write("b/bad.tmpl", "<p>\n\n<a href={{x}}>\n");
  Result<TemplateSet> r = TemplateSet::ParseFiles({good, bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), bad + ":3: {{x}} is not allowed in an unquoted attribute value");

  // The directory exists and only the file is missing, so the reason at the end of the message is
  // the system's text for that error.
  std::string missing = (dir_ / "a" / "missing.tmpl").string();
  r = TemplateSet::ParseFiles({good, missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            missing + ": cannot read the template file: No such file or directory");

  // A directory must fail as well, not load as an empty template. Only the general part of the
  // message is compared, and the reason that follows it is left open.
  r = TemplateSet::ParseFiles({(dir_ / "a").string()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("cannot read the template file"), std::string::npos);

  // Has the same base name as the first file but another directory. Both would be named
  // "good.tmpl", so the error gives both paths, the later file first.
  std::string twin = Write("b/good.tmpl", "x");
  r = TemplateSet::ParseFiles({good, twin});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), twin + ": the template name 'good.tmpl' is also the name of " + good);

  std::string includer = Write("a/page.tmpl", "<div>\n{{> gone.tmpl}}</div>");
  r = TemplateSet::ParseFiles({includer});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), includer + ":2: include of unknown template 'gone.tmpl'");
}

}  // namespace
}  // namespace orvane::http
