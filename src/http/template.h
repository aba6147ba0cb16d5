// HTML templates whose values are escaped for the place they land in.
//
// Where each value tag sits (HTML text, a URL attribute, a script string, style code ...) is
// worked out once, when the template is loaded, from the literal text around it; at render time
// the value goes through the escaper of that place. Trust is carried by the data, not by the
// template: a value made with TemplateValue::Trusted is inserted as it is only in a place of its
// own kind and escaped like plain text everywhere else. docs/site.md describes the language.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace orvane::http {

// A value handed to a template: null, a scalar, a list, a map, or a trusted fragment.
class TemplateValue {
 public:
  enum class Trust { kHtml, kJs, kCss };
  using List = std::vector<TemplateValue>;
  using Map = std::map<std::string, TemplateValue, std::less<>>;
  struct TrustedText {
    Trust kind;
    std::string text;
  };
  using Storage =
      std::variant<std::monostate, bool, int64_t, double, std::string, TrustedText, List, Map>;

  TemplateValue() = default;        // null
  TemplateValue(bool b) : v_(b) {}  // NOLINT: implicit, so that maps and lists read naturally
  // Any integer; an unsigned one beyond the int64_t range is kept as a double.
  // The formatter mangles requires-clauses.
  // clang-format off
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  TemplateValue(I i) {  // NOLINT: implicit
    // clang-format on
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (i > static_cast<uint64_t>(INT64_MAX)) {
        v_ = static_cast<double>(i);
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  TemplateValue(double d) : v_(d) {}                         // NOLINT: implicit
  TemplateValue(std::string s) : v_(std::move(s)) {}         // NOLINT: implicit
  TemplateValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT: implicit
  TemplateValue(const char* s) : v_(std::string(s)) {}       // NOLINT: implicit
  TemplateValue(List l) : v_(std::move(l)) {}                // NOLINT: implicit
  TemplateValue(Map m) : v_(std::move(m)) {}                 // NOLINT: implicit

  // A fragment the caller vouches for: inserted unescaped in a place of its kind only.
  static TemplateValue Trusted(Trust kind, std::string text);

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsMap() const { return std::holds_alternative<Map>(v_); }
  // nullptr when the value is not of that kind.
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }
  // The member of a map; nullptr when this is no map or the map lacks the name.
  const TemplateValue* Find(std::string_view name) const;
  // False for null, false, "", an empty trusted fragment, an empty list and an empty map.
  bool Truthy() const;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct ParsedTemplate;  // template.cpp

// A set of templates that may include each other. Loading checks every value tag's place, so a
// set that loaded renders without surprises; Render only reads, so one set can render on many
// threads at once.
class TemplateSet {
 public:
  // Parses each file as a template named by its base name ("a/b/default.tmpl" ->
  // "default.tmpl"), then runs Check. Errors read "<path>:<line>: <what>"; a file that cannot
  // be read, and two files with the same base name, are errors too.
  static Result<TemplateSet> ParseFiles(const std::vector<std::string>& paths);

  // Parses one template from text. Errors read "<name>:<line>: <what>"; on error the set is
  // unchanged. A name already in the set is an error.
  Result<void> Add(std::string name, std::string_view text);

  // Every include names a template of the set that ends in HTML text; the error names the
  // including template and the line of the include.
  Result<void> Check() const;

  bool Has(std::string_view name) const;

  // Renders the named template with data (normally a Map). Fails on an unknown name and on
  // includes nested deeper than 32 (a cycle).
  Result<std::string> Render(std::string_view name, const TemplateValue& data) const;

 private:
  Result<void> AddFrom(std::string name, std::string origin, std::string_view text);

  std::map<std::string, std::shared_ptr<const ParsedTemplate>, std::less<>> templates_;
};

}  // namespace orvane::http
