/*
 * Parses text with {{...}} tags into node trees and renders them against a tree of values, with
 * the escaper of each value tag chosen while parsing. Text passes from Tokenize to Parser, which
 * carries a tmpl::Context along the tokens; AddFrom stores the finished tree under its name, and
 * Renderer walks it with a stack of data values. Includes stay plain names until rendering, so
 * templates can be added in any order. Check looks at the includes once the set is complete:
 * ParseFiles calls it, Add does not.
 */
#include "http/template.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "http/template_context.h"
#include "http/template_escape.h"

namespace orvane::http {

using tmpl::Escaper;
using tmpl::FailAt;
using tmpl::Overloaded;

TemplateValue TemplateValue::Trusted(Trust kind, std::string text) {
  TemplateValue v;
  v.v_ = TrustedText{kind, std::move(text)};
  return v;
}

// The pointer leads into this value's own map and lasts only as long as that entry. Null means
// there is no map or no such key, which differs from a key that holds a null value.
const TemplateValue* TemplateValue::Find(std::string_view name) const {
  const Map* m = AsMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(name);
  return it == m->end() ? nullptr : &it->second;
}

// Numbers count as true, zero included, so a section on a count of 0 still runs its body.
bool TemplateValue::Truthy() const {
  return std::visit(
      Overloaded{[](std::monostate) { return false; }, [](bool b) { return b; },
                 [](int64_t) { return true; }, [](double) { return true; },
                 [](const std::string& s) { return !s.empty(); },
                 [](const TrustedText& t) { return !t.text.empty(); },
                 [](const List& l) { return !l.empty(); }, [](const Map& m) { return !m.empty(); }},
      v_);
}

namespace {

using Path = std::vector<std::string>;  // empty: "." (the innermost value)

struct Node;
struct TextNode {
  std::string text;
};
// The escaper is fixed at parse time from the tag's place in the text, so rendering doesn't have
// to follow the HTML.
struct ValueNode {
  Path path;
  Escaper escaper;
};
// The vector may name Node before that type is complete; a plain Node member could not.
struct SectionNode {
  Path path;
  bool inverted;
  std::vector<Node> body;
};
struct IncludeNode {
  std::string name;
  int line;
};
struct Node {
  std::variant<TextNode, ValueNode, SectionNode, IncludeNode> v;
};

}  // namespace

struct ParsedTemplate {
  std::string origin;  // the file, or the name given to Add, for messages
  std::vector<Node> nodes;
  std::string end_place;  // empty when the template ends in HTML text
};

namespace {

std::string PathText(const Path& p) {
  if (p.empty()) return ".";
  std::string s = p[0];
  for (size_t i = 1; i < p.size(); ++i) s += "." + p[i];
  return s;
}

// ---- the tags of the text

struct Token {
  enum class Kind { kText, kValue, kSection, kInverted, kClose, kInclude };
  Kind kind;
  std::string text;  // literal text, or the included template's name
  // Empty for text and includes, but also for the name ".", so only kind tells these apart.
  Path path;
  int line;
};

std::string_view TrimTag(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool HasBlank(std::string_view s) { return s.find_first_of(" \t\n\r") != std::string_view::npos; }

// Splits "user.name" into "user" and "name". A lone "." gives the empty path, while "a..b", ".a"
// and "a." fail on an empty segment.
Result<Path> ParsePath(std::string_view s) {
  if (s == ".") return Path{};
  if (s.empty() || HasBlank(s) || s.find_first_of("{}") != std::string_view::npos) {
    return Fail("bad name '" + std::string(s) + "'");
  }
  Path p;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view seg = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (seg.empty()) return Fail("bad name '" + std::string(s) + "'");
    p.emplace_back(seg);
    if (dot == std::string_view::npos) return p;
    start = dot + 1;
  }
}

Result<std::vector<Token>> Tokenize(std::string_view text) {
  std::vector<Token> tokens;
  int line = 1;
  size_t pos = 0;
  auto count_lines = [](std::string_view s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? open : open - pos);
    if (!literal.empty()) {
      tokens.push_back({Token::Kind::kText, std::string(literal), {}, line});
      // Counted after the token is stored, so a token carries the line it starts on. A tag that
      // spans lines likewise reports the line of its opening braces.
      line += count_lines(literal);
    }
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return FailAt(line, "'{{' without a closing '}}'");
    std::string_view inner = text.substr(open + 2, close - open - 2);
    int tag_line = line;
    line += count_lines(inner);
    pos = close + 2;
    // pos and line have already moved past the tag, so a comment leaves no token and later line
    // numbers stay right.
    if (inner.starts_with('!')) continue;
    if (inner.starts_with('{') || inner.starts_with('&')) {
      return FailAt(tag_line, "'{{" + std::string(1, inner[0]) +
                                  "' has no place here: there is no unescaped output; mark "
                                  "trusted fragments in the data instead");
    }
    if (inner.starts_with('=')) return FailAt(tag_line, "the delimiters cannot be changed");
    Token t{Token::Kind::kValue, {}, {}, tag_line};
    std::string_view name = TrimTag(inner);
    if (!name.empty() && std::string_view("#^/>").find(name[0]) != std::string_view::npos) {
      t.kind = name[0] == '#'   ? Token::Kind::kSection
               : name[0] == '^' ? Token::Kind::kInverted
               : name[0] == '/' ? Token::Kind::kClose
                                : Token::Kind::kInclude;
      name = TrimTag(name.substr(1));
    }
    if (name.empty()) return FailAt(tag_line, "empty tag '{{" + std::string(inner) + "}}'");
    if (t.kind == Token::Kind::kInclude) {
      if (HasBlank(name)) return FailAt(tag_line, "an include names one template");
      t.text = std::string(name);
    } else {
      Result<Path> p = ParsePath(name);
      if (!p) return FailAt(tag_line, p.error().text());
      t.path = std::move(*p);
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Body and Section call each other once per level, so this bounds the parser's recursion, and with
// it the depth of the trees that CollectIncludes and the renderer walk.
constexpr int kMaxSectionDepth = 64;

// Recursive descent over the tokens, with x following the context of the text so far. Literal text
// is fed into x, and a value tag gets its escaper from x as it stands there, so tokens have to be
// visited in document order.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  // Parses from tokens_[*i] to the close tag of `open` (left at *i) or, without one, the end.
  Result<std::vector<Node>> Body(size_t* i, tmpl::Context& x, const Token* open, int depth) {
    std::vector<Node> nodes;
    while (*i < tokens_.size()) {
      const Token& t = tokens_[*i];
      switch (t.kind) {
        case Token::Kind::kText:
          if (Result<void> r = tmpl::Feed(x, t.text, t.line); !r) return Fail(r.error());
          nodes.push_back({TextNode{t.text}});
          ++*i;
          break;
        case Token::Kind::kValue: {
          Result<Escaper> e = tmpl::PlaceValue(x);
          if (!e) return FailAt(t.line, "{{" + PathText(t.path) + "}} " + e.error().text());
          nodes.push_back({ValueNode{t.path, *e}});
          ++*i;
          break;
        }
        case Token::Kind::kSection:
        case Token::Kind::kInverted: {
          if (depth >= kMaxSectionDepth) {
            return FailAt(t.line,
                          "sections nested deeper than " + std::to_string(kMaxSectionDepth));
          }
          Result<Node> s = Section(i, x, depth);
          if (!s) return Fail(s.error());
          nodes.push_back(std::move(*s));
          break;
        }
        case Token::Kind::kClose:
          if (open == nullptr) {
            return FailAt(t.line, "'{{/" + PathText(t.path) + "}}' closes no open section");
          }
          // Sections must nest: {{#a}}{{#b}}{{/a}} fails here, because the innermost open section
          // is b.
          if (t.path != open->path) {
            return FailAt(t.line, "'{{/" + PathText(t.path) + "}}' does not close the section '" +
                                      PathText(open->path) + "' opened on line " +
                                      std::to_string(open->line));
          }
          return nodes;
        case Token::Kind::kInclude:
          // The included template was parsed by itself from a fresh Context, so its escapers fit
          // only when it lands in HTML text. x is left as it is, which relies on the included
          // template ending in HTML text too; Check tests that.
          if (!tmpl::InHtmlText(x)) {
            return FailAt(t.line, "the include of '" + t.text + "' is in " + tmpl::Describe(x) +
                                      ": includes are allowed in HTML text only");
          }
          nodes.push_back({IncludeNode{t.text, t.line}});
          ++*i;
          break;
      }
    }
    if (open != nullptr) {
      return FailAt(open->line, "the section '" + PathText(open->path) + "' is not closed");
    }
    return nodes;
  }

 private:
  // The section whose open tag is at tokens_[*i]; *i ends after its close tag.
  Result<Node> Section(size_t* i, tmpl::Context& x, int depth) {
    const Token& open = tokens_[*i];
    const tmpl::Context begin = x;
    size_t j = *i + 1;
    Result<std::vector<Node>> body = Body(&j, x, &open, depth + 1);
    if (!body) return Fail(body.error());
    // The body may also be skipped altogether, so the text after the section has to suit the
    // context before it as well as the one at its end. If the two join into begin itself, the
    // first pass stands.
    std::optional<tmpl::Context> merged = tmpl::Merge(begin, x);
    if (merged && *merged != begin) {
      // The body also runs after itself (a list) and the text after it may follow either: it
      // must read the same from the joined context.
      x = *merged;
      j = *i + 1;
      // Replaces the nodes of the first pass, whose escapers were chosen for begin and not for the
      // joined context.
      body = Body(&j, x, &open, depth + 1);
      if (!body) return Fail(body.error());
      // If the second pass would still change the joined context, the section is refused; there is
      // no third try.
      std::optional<tmpl::Context> again = tmpl::Merge(*merged, x);
      if (!again || *again != *merged) merged.reset();
    }
    if (!merged) {
      std::string began = tmpl::Describe(begin), ends = tmpl::Describe(x);
      if (began == ends) ends = "another state of " + ends;
      // j is on the close tag here, because a successful Body that was given an open tag stops
      // there, so the index is in range.
      return FailAt(tokens_[j].line, "the section '" + PathText(open.path) +
                                         "' ends in a different context than it began (began "
                                         "in " +
                                         began + ", ends in " + ends + ")");
    }
    x = *merged;
    *i = j + 1;
    return Node{SectionNode{open.path, open.kind == Token::Kind::kInverted, std::move(*body)}};
  }

  const std::vector<Token>& tokens_;
};

// ---------------------------------------------------------------------------------------------
// Rendering.

constexpr int kMaxIncludeDepth = 32;

using TemplateMap = std::map<std::string, std::shared_ptr<const ParsedTemplate>, std::less<>>;

// Keeps references and pointers to the templates and the data, so both must outlive it. The stack
// starts with the root value and a running section may push one more; an include pushes none, so
// the included template sees the values of the place that includes it.
class Renderer {
 public:
  Renderer(const TemplateMap& templates, const TemplateValue& data) : templates_(templates) {
    stack_.push_back(&data);
  }

  Result<void> Run(const ParsedTemplate& t, const std::vector<Node>& nodes, int depth) {
    for (const Node& n : nodes) {
      Result<void> r =
          std::visit(Overloaded{
                         [&](const TextNode& x) -> Result<void> {
                           out_ += x.text;
                           return {};
                         },
                         [&](const ValueNode& x) -> Result<void> {
                           // A missing value reads as null: nothing in text, null in script.
                           static const TemplateValue kNull;
                           const TemplateValue* v = Lookup(x.path);
                           tmpl::Emit(out_, v != nullptr ? *v : kNull, x.escaper);
                           return {};
                         },
                         [&](const SectionNode& x) { return RunSection(t, x, depth); },
                         [&](const IncludeNode& x) -> Result<void> {
                           auto it = templates_.find(x.name);
                           if (it == templates_.end()) {
                             return Fail(t.origin + ":" + std::to_string(x.line) +
                                         ": include of unknown template '" + x.name + "'");
                           }
                           // The template given to Render runs at depth 0, so 32 nested includes
                           // work and the next one fails. Sections don't add to depth. A template
                           // may include itself inside a section whose data runs out, as when
                           // printing a tree, so a cycle alone is no error.
                           if (depth >= kMaxIncludeDepth) {
                             return Fail(t.origin + ":" + std::to_string(x.line) +
                                         ": includes nested deeper than " +
                                         std::to_string(kMaxIncludeDepth) + " (an include cycle?)");
                           }
                           return Run(*it->second, it->second->nodes, depth + 1);
                         },
                     },
                     n.v);
      if (!r) return r;
    }
    return {};
  }

  std::string& out() { return out_; }

 private:
  Result<void> RunSection(const ParsedTemplate& t, const SectionNode& s, int depth) {
    const TemplateValue* v = Lookup(s.path);
    bool truthy = v != nullptr && v->Truthy();
    // Nothing is pushed for an inverted body, so its names, and ".", still refer to the
    // surrounding values.
    if (s.inverted) return truthy ? Result<void>() : Run(t, s.body, depth);
    if (!truthy) return {};
    if (const TemplateValue::List* list = v->AsList()) {
      for (const TemplateValue& item : *list) {
        if (Result<void> r = RunWith(t, s.body, depth, &item); !r) return r;
      }
      return {};
    }
    // Other true values are pushed as well, so {{#title}}{{.}}{{/title}} prints the title itself.
    // A string or a bool on the stack hides no outer names, since Find gives null for it and
    // Lookup moves on.
    return RunWith(t, s.body, depth, v);
  }

  Result<void> RunWith(const ParsedTemplate& t, const std::vector<Node>& body, int depth,
                       const TemplateValue* top) {
    stack_.push_back(top);
    Result<void> r = Run(t, body, depth);
    stack_.pop_back();
    return r;
  }

  // The first name is looked for from the innermost value outwards; the rest descend.
  const TemplateValue* Lookup(const Path& path) const {
    // The stack is not empty here: the constructor pushes the root, and RunWith pops only what it
    // pushed.
    if (path.empty()) return stack_.back();
    const TemplateValue* v = nullptr;
    // Stops at the first value that has the name, even one holding null, so an inner null hides an
    // outer value. The search doesn't resume either: if the inner "user" lacks "name", then
    // user.name is missing even when an outer "user" has it.
    for (auto it = stack_.rbegin(); it != stack_.rend() && v == nullptr; ++it) {
      v = (*it)->Find(path[0]);
    }
    for (size_t i = 1; i < path.size() && v != nullptr; ++i) v = v->Find(path[i]);
    return v;
  }

  const TemplateMap& templates_;
  std::vector<const TemplateValue*> stack_;
  std::string out_;
};

// The collected pointers lead into the given nodes, so they must not be used after the template is
// gone.
void CollectIncludes(const std::vector<Node>& nodes, std::vector<const IncludeNode*>& out) {
  for (const Node& n : nodes) {
    if (const auto* inc = std::get_if<IncludeNode>(&n.v)) out.push_back(inc);
    if (const auto* sec = std::get_if<SectionNode>(&n.v)) CollectIncludes(sec->body, out);
  }
}

Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Fail(path + ": cannot read the template file: " + std::strerror(errno));
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error; without this test a failed read would pass
  // for a shorter template.
  if (std::ferror(f.get())) {
    return Fail(path + ": cannot read the template file: " + std::strerror(errno));
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<void> TemplateSet::AddFrom(std::string name, std::string origin, std::string_view text) {
  if (templates_.contains(name)) {
    return Fail(origin + ": a template named '" + name + "' is already in the set");
  }
  // Holds origin by reference, so it can be used only until origin is moved into the parsed
  // template below.
  auto located = [&](const Error& e) { return Fail(origin + ":" + e.text()); };
  Result<std::vector<Token>> tokens = Tokenize(text);
  if (!tokens) return located(tokens.error());
  tmpl::Context x;
  size_t i = 0;
  Result<std::vector<Node>> nodes = Parser(*tokens).Body(&i, x, nullptr, 0);
  if (!nodes) return located(nodes.error());
  auto parsed = std::make_shared<ParsedTemplate>();
  parsed->origin = std::move(origin);
  parsed->nodes = std::move(*nodes);
  if (!tmpl::InHtmlText(x)) parsed->end_place = tmpl::Describe(x);
  // The last step, so a template that fails to parse leaves the set as it was.
  templates_.emplace(std::move(name), std::move(parsed));
  return {};
}

Result<void> TemplateSet::Add(std::string name, std::string_view text) {
  // The copy has to be made before name is moved away in the next statement.
  std::string origin = name;
  return AddFrom(std::move(name), std::move(origin), text);
}

// Kept apart from adding, because an include may name a template that is added later. Include
// cycles are not reported here; the renderer's depth limit stops them.
Result<void> TemplateSet::Check() const {
  for (const auto& [name, t] : templates_) {
    std::vector<const IncludeNode*> includes;
    CollectIncludes(t->nodes, includes);
    for (const IncludeNode* inc : includes) {
      std::string where = t->origin + ":" + std::to_string(inc->line) + ": ";
      auto it = templates_.find(inc->name);
      if (it == templates_.end()) {
        return Fail(where + "include of unknown template '" + inc->name + "'");
      }
      // Parsing went on after the include as if still in HTML text. A template that ends
      // elsewhere, say inside a tag, would make the escapers chosen for the following values
      // wrong.
      if (!it->second->end_place.empty()) {
        return Fail(where + "the included template '" + inc->name + "' ends in " +
                    it->second->end_place + ", not in HTML text");
      }
    }
  }
  return {};
}

bool TemplateSet::Has(std::string_view name) const { return templates_.contains(name); }

Result<std::string> TemplateSet::Render(std::string_view name, const TemplateValue& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return Fail("no template named '" + std::string(name) + "'");
  Renderer r(templates_, data);
  // A failure returns only the error; output written up to that point is dropped with the
  // renderer.
  if (Result<void> ok = r.Run(*it->second, it->second->nodes, 0); !ok) return Fail(ok.error());
  // out() returns a reference, so without the move the whole page would be copied.
  return std::move(r.out());
}

Result<TemplateSet> TemplateSet::ParseFiles(const std::vector<std::string>& paths) {
  TemplateSet set;
  std::map<std::string, std::string, std::less<>> file_of;  // base name -> path
  for (const std::string& path : paths) {
    Result<std::string> text = ReadFile(path);
    if (!text) return Fail(text.error());
    std::string name = std::filesystem::path(path).filename().string();
    // AddFrom would refuse the duplicate too, but it couldn't say which file took the name first.
    // Directories don't count: "a/x.html" and "b/x.html" clash.
    if (auto it = file_of.find(name); it != file_of.end()) {
      return Fail(path + ": the template name '" + name + "' is also the name of " + it->second);
    }
    file_of.emplace(name, path);
    if (Result<void> r = set.AddFrom(name, path, *text); !r) return Fail(r.error());
  }
  if (Result<void> r = set.Check(); !r) return Fail(r.error());
  return set;
}

}  // namespace orvane::http
