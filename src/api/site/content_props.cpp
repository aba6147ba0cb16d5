/*
 * Turns the TOML property files beside a page into a template name and a map of template values.
 * load reads the shared file, then the page's own, both through ReadPropertyFile, which picks the
 * two known entries and converts the data table recursively with FromToml. The page's values are
 * laid over the shared ones, and finalize runs last, on the merged map. Failures come back as
 * texts that begin with the path of the file concerned.
 */
#include "api/site/content_props.h"

#include <toml++/toml.h>
#include <filesystem>
#include <sstream>
#include <vector>

namespace orvane::api::site {

namespace {

using http::TemplateValue;

// A TOML value as template data; dates and times keep their TOML text.
TemplateValue FromToml(const toml::node& n) {
  // value_exact does not convert between types, so 3 becomes an integer, 3.0 a floating-point
  // number and "3" a string.
  if (auto v = n.value_exact<std::string>()) return TemplateValue(*v);
  if (auto v = n.value_exact<int64_t>()) return TemplateValue(*v);
  if (auto v = n.value_exact<double>()) return TemplateValue(*v);
  if (auto v = n.value_exact<bool>()) return TemplateValue(*v);
  if (const toml::array* a = n.as_array()) {
    TemplateValue::List list;
    for (const toml::node& item : *a) list.push_back(FromToml(item));
    return TemplateValue(std::move(list));
  }
  if (const toml::table* t = n.as_table()) {
    TemplateValue::Map map;
    for (const auto& [key, value] : *t)
      map.insert_or_assign(std::string(key.str()), FromToml(value));
    return TemplateValue(std::move(map));
  }
  // Strings, numbers, booleans, arrays and tables have returned above; what is left is a date, a
  // time or both together.
  std::ostringstream text;
  if (auto v = n.value_exact<toml::date_time>()) {
    text << *v;
  } else if (auto d = n.value_exact<toml::date>()) {
    text << *d;
  } else if (auto t = n.value_exact<toml::time>()) {
    text << *t;
  }
  return TemplateValue(text.str());
}

// The entry under its name as written, all lower case or all upper case.
const toml::node* Entry(const toml::table& t, const char* name, const char* lower,
                        const char* upper) {
  // The order decides when a file has several spellings: with both Data and data present, data is
  // ignored. Other mixtures such as dATA are not found.
  for (const char* key : {name, lower, upper}) {
    if (const toml::node* n = t.get(key)) return n;
  }
  return nullptr;
}

struct PropertyFile {
  std::optional<std::string> template_name;
  TemplateValue::Map data;
};

// Reads one property file; nullopt when it does not exist.
Result<std::optional<PropertyFile>> ReadPropertyFile(
    const std::string& path, const std::function<bool(const std::string&)>& readable) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<PropertyFile>();
  if (readable && !readable(path)) return Fail(path + ": outside the site directory");
  toml::table table;
  try {
    table = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    std::ostringstream text;
    text << path << ":" << e.source().begin.line << ": " << e.description();
    return Fail(text.str());
  }
  PropertyFile file;
  if (const toml::node* n = Entry(table, "Template", "template", "TEMPLATE")) {
    auto name = n->value_exact<std::string>();
    if (!name) return Fail(path + ": Template must be a string");
    file.template_name = *name;
  }
  if (const toml::node* n = Entry(table, "Data", "data", "DATA")) {
    if (!n->is_table()) return Fail(path + ": Data must be a table");
    // The table check above guarantees that FromToml returns a map here, so AsMap has one to point
    // to.
    file.data = *FromToml(*n).AsMap();
  }
  return std::optional<PropertyFile>(std::move(file));
}

}  // namespace

// For /s/docs/a.content this reads /s/docs/_.toml and then /s/docs/a.content.toml; directories
// further up are not searched. A failure in either file returns before finalize has run.
Result<void> ContentProps::load(const std::string& content_path,
                                const std::function<bool(const std::string&)>& readable) {
  const std::filesystem::path dir = std::filesystem::path(content_path).parent_path();
  auto shared = ReadPropertyFile((dir / "_.toml").string(), readable);
  if (!shared) return Fail(shared.error());
  if (*shared) {
    if ((*shared)->template_name) Template = *(*shared)->template_name;
    Data = std::move((*shared)->data);
  }
  auto page = ReadPropertyFile(content_path + ".toml", readable);
  if (!page) return Fail(page.error());
  if (*page) {
    // An empty Template in the page's own file leaves the shared or default template in force.
    if ((*page)->template_name && !(*page)->template_name->empty()) {
      Template = *(*page)->template_name;
    }
    // Replacement is by top-level key: a nested table in the page's file replaces the shared one
    // whole and is not merged with it.
    for (auto& [key, value] : (*page)->data) Data.insert_or_assign(key, std::move(value));
  }
  // Must follow the merge, so that a page's "js_x" replaces the shared one before "x" is derived
  // from it.
  finalize();
  return {};
}

void ContentProps::finalize() {
  static const std::pair<const char*, TemplateValue::Trust> kPrefixes[] = {
      {"js_", TemplateValue::Trust::kJs},
      {"css_", TemplateValue::Trust::kCss},
      {"html_", TemplateValue::Trust::kHtml},
  };
  // Collected apart because inserting into Data inside the loop would change the map being walked.
  // It also means a name loses one prefix per call: "js_html_x" yields "html_x", not "x".
  std::vector<std::pair<std::string, TemplateValue>> derived;
  for (const auto& [name, value] : Data) {
    for (const auto& [prefix, kind] : kPrefixes) {
      const std::string_view p(prefix);
      if (name.compare(0, p.size(), p) != 0) continue;
      std::string bare = name.substr(p.size());
      if (const std::string* text = std::get_if<std::string>(&value.storage())) {
        derived.emplace_back(std::move(bare), TemplateValue::Trusted(kind, *text));
      } else if (const TemplateValue::List* items = value.AsList()) {
        TemplateValue::List list;
        for (const TemplateValue& item : *items) {
          const std::string* element = std::get_if<std::string>(&item.storage());
          // An element that is not a string becomes an empty string, so the others keep their
          // positions: ["a", 5] gives trusted "a" and "".
          list.push_back(element ? TemplateValue::Trusted(kind, *element)
                                 : TemplateValue(std::string()));
        }
        derived.emplace_back(std::move(bare), TemplateValue(std::move(list)));
      }
      break;
    }
  }
  // A derived entry replaces a plain one of the same name: with both "x" and "js_x" in Data, "x"
  // ends up as the trusted script.
  for (auto& [name, value] : derived) Data.insert_or_assign(std::move(name), std::move(value));
}

}  // namespace orvane::api::site
