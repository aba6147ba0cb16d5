#include "configuration/configfile.h"

#include <glob.h>

#include <toml++/toml.h>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <sstream>

#include "argparser/units.h"
#include "logging/format.h"
#include "utils/text.h"

namespace orvane::configuration {

namespace fs = std::filesystem;

const ErrorKind MissingConfigFileErrorKind{"MissingConfigFileError"};
const ErrorKind ConfEntrySyntaxErrorKind{"ConfEntrySyntaxError"};
const ErrorKind UnknownConfEntryKind{"UnknownConfEntry"};
const ErrorKind ConfEntryValueErrorKind{"ConfEntryValueError"};

Error MissingConfigFileError(const std::string& file) {
  return Error(MissingConfigFileErrorKind, "Failed to open configuration file '" + file + "'");
}
Error ConfEntrySyntaxError(const std::string& word) {
  return Error(ConfEntrySyntaxErrorKind, "Invalid configuration entry '" + word + "'");
}
Error UnknownConfEntry(const std::string& key, const std::string& value) {
  return Error(UnknownConfEntryKind,
               "Unrecognized configuration entry '" + key + "=" + value + "'");
}
Error ConfEntryValueError(const std::string& key, const std::string& value,
                          const std::string& expectation) {
  std::string text = "Invalid value '" + value + "' for configuration entry '" + key + "'";
  // With an expectation the text ends, for example, in "for configuration entry 'Tasks.Timeout'.
  // Expected a duration"; an empty one leaves that sentence out.
  if (!expectation.empty()) text += ". Expected " + expectation;
  return Error(ConfEntryValueErrorKind, text);
}

// Splits at the first '=', so "A.B=x=y" gives key "A.B" and value "x=y". An empty value is
// accepted; a word with no '=' is a syntax error. words must hold at least one element, in line
// with NArgs.
Result<void> ConfEntry::Parse(std::span<const std::string> words) {
  const std::string& w = words[0];
  size_t eq = w.find('=');
  if (eq == std::string::npos) return Fail(ConfEntrySyntaxError(w));
  key = w.substr(0, eq);
  value = w.substr(eq + 1);
  return {};
}

// The special members are defined here because the header only forward-declares toml::table, and
// unique_ptr needs the complete type to destroy it. A moved-from object holds a null table_, so
// table() and Delete must not be used on it.
ConfigFileStruct::ConfigFileStruct() : table_(std::make_unique<toml::table>()) {}
ConfigFileStruct::~ConfigFileStruct() = default;
ConfigFileStruct::ConfigFileStruct(ConfigFileStruct&&) noexcept = default;
ConfigFileStruct& ConfigFileStruct::operator=(ConfigFileStruct&&) noexcept = default;

// The TOML library reports syntax errors by throwing; the exception is turned into a Result here
// and goes no further.
Result<ConfigFileStruct> ConfigFileStruct::Parse(const std::string& text,
                                                 const std::string& file_name) {
  ConfigFileStruct out;
  try {
    *out.table_ = toml::parse(text, file_name);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail(logging::Sprintf(
        "Failed to parse configuration file '%s' at line %d, column %d: %s", file_name,
        static_cast<long long>(where.line), static_cast<long long>(where.column), e.description()));
  }
  return out;
}

namespace {

// The value at a dotted key: the part before the first "." must name a table.
const toml::node* LookUp(const toml::table& t, std::string_view key) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) return t.get(key);
  const toml::node* sub = t.get(key.substr(0, dot));
  // A plain value where a table is expected counts as an absent key, the same as a missing table.
  // For "Http.Port" the first step finds "Http" and the recursion looks up "Port" inside it.
  if (sub == nullptr || !sub->is_table()) return nullptr;
  return LookUp(*sub->as_table(), key.substr(dot + 1));
}

// Follows the same path as LookUp but erases only the last part; a table left empty by this stays
// in place.
void DeleteKey(toml::table& t, std::string_view key) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    t.erase(key);
    return;
  }
  toml::node* sub = t.get(key.substr(0, dot));
  if (sub != nullptr && sub->is_table()) DeleteKey(*sub->as_table(), key.substr(dot + 1));
}

// The plain text form of a file value, for error messages.
std::string Printed(const toml::node& n) {
  // value_exact matches only the node's own type and converts nothing, so an integer is not
  // printed as a floating-point number or the reverse.
  if (auto v = n.value_exact<std::string>()) return *v;
  if (auto v = n.value_exact<std::int64_t>()) return std::to_string(*v);
  if (auto v = n.value_exact<bool>()) return *v ? "true" : "false";
  if (auto v = n.value_exact<double>()) return logging::ToText(*v);
  if (const toml::array* a = n.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      // Elements are separated by a space and not quoted: ["a", "b"] prints as [a b].
      if (i > 0) out += " ";
      out += Printed(*a->get(i));
    }
    return out + "]";
  }
  std::ostringstream os;
  if (const toml::table* t = n.as_table()) {
    os << *t;
  } else if (auto d = n.value_exact<toml::date_time>()) {
    os << *d;
  } else if (auto dd = n.value_exact<toml::date>()) {
    os << *dd;
  } else if (auto tt = n.value_exact<toml::time>()) {
    os << *tt;
  }
  return os.str();
}

// Cleans a path the way users expect: absolute, no "." or ".." parts, no trailing slash.
std::string Cleaned(const fs::path& p) {
  // Works on the text alone, without resolving symbolic links: "/a/../b/" becomes "/b/" and then
  // "/b". The size test in the loop keeps the root "/" from becoming empty.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Resolves against the working directory; if that fails, the path comes back unchanged and no
// error is raised.
std::string MakeAbsolute(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  return Cleaned(abs);
}

// Finds a trailing backslash or a '[' that is never closed. Expand checks this first because glob
// takes an unclosed bracket as an ordinary character and would not report it.
bool BadPattern(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return true;
      ++i;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      // A ']' directly after "[" or "[!" is a member of the set, not its end: "[]a]" closes at its
      // last character, while "[]" is unclosed and so bad.
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return true;
      i = j;
    }
  }
  return false;
}

// Expands a shell-style pattern; matches made absolute, in sorted order (none: empty).
Result<std::vector<std::string>> Expand(const std::string& pattern) {
  if (BadPattern(pattern)) return Fail("bad pattern");
  glob_t g{};
  int rc = glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(MakeAbsolute(g.gl_pathv[i]));
  }
  // Called on every outcome of glob; g starts zeroed, so there is valid state to free even when
  // nothing matched.
  globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return Fail("bad pattern");
  return out;
}

// Where one setting's value comes from. rec_conf sets exactly one of the two pointers before
// calling Assign, and both are borrowed, so what they point to must outlive the call.
struct Source {
  const std::string* override_text = nullptr;  // set when the value came from an override
  const toml::node* file_value = nullptr;
};

// Reads an integer within -hi-1..hi, where hi depends on the source; kMax32 gives
// -2147483648..2147483647. The callers pass kMin64 for lo, so the upper limits decide. An override
// must be decimal text used up to its last character, so "12x" fails; a file value must be a TOML
// integer, so "12" in quotes fails.
Result<std::int64_t> ReadInt(const std::string& key, const Source& src, std::int64_t lo,
                             std::int64_t hi_override, std::int64_t hi_file) {
  if (src.override_text != nullptr) {
    std::string_view t = *src.override_text;
    // from_chars does not accept a leading '+', so it is dropped by hand. The sign test below then
    // rejects "+-5", which would otherwise be read as -5.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    bool ok = !t.empty() && ec == std::errc() && end == t.data() + t.size() &&
              !(t[0] == '-' && (*src.override_text)[0] == '+') && v >= -hi_override - 1 &&
              v <= hi_override && v >= lo;
    if (!ok) return Fail(ConfEntryValueError(key, *src.override_text, ""));
    return v;
  }
  auto v = src.file_value->value_exact<std::int64_t>();
  if (!v || *v > hi_file || *v < -hi_file - 1)
    return Fail(ConfEntryValueError(key, Printed(*src.file_value), ""));
  return *v;
}

constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// Returns nanoseconds for a duration and bytes for a size. Text is handled by the same parser from
// either source. A bare integer in the file counts seconds for a duration, so 90 becomes
// 90000000000, and is taken as it stands for a size.
Result<std::int64_t> ReadUnits(const std::string& key, const Source& src, bool duration) {
  const char* expect = duration ? "a duration" : "a size";
  auto parse = duration ? &argparser::ParseDurationEx : &argparser::ParseSizeEx;
  if (src.override_text != nullptr) {
    auto [v, ok] = parse(*src.override_text);
    if (!ok) return Fail(ConfEntryValueError(key, *src.override_text, expect));
    return v;
  }
  const toml::node& n = *src.file_value;
  if (auto i = n.value_exact<std::int64_t>()) {
    if (!duration) return *i;
    constexpr std::int64_t kSec = 1'000'000'000;
    // Tested before multiplying, since signed overflow is undefined: 9223372036 seconds still fits
    // in 64-bit nanoseconds, 9223372037 does not.
    if (*i > kMax64 / kSec || *i < kMin64 / kSec)
      return Fail(ConfEntryValueError(key, Printed(n), expect));
    return *i * kSec;
  }
  if (auto s = n.value_exact<std::string>()) {
    auto [v, ok] = parse(*s);
    if (ok) return v;
  }
  return Fail(ConfEntryValueError(key, Printed(n), expect));
}

// The directory that relative paths in the file are resolved against, so they do not depend on
// where the server is started: "/etc/x/a.conf" gives "/etc/x".
std::string FileDir(const Configuration& config) {
  return fs::path(MakeAbsolute(config.fileName)).parent_path().string();
}

// Converts one value and stores it in the record. The pointer type held in node.storage must agree
// with node.kind, or std::get throws. Each case stores only after all its checks have passed, so a
// failed value leaves the field as it was.
Result<void> Assign(const FieldNode& node, const std::string& key, const Source& src,
                    const Configuration& config) {
  const bool from_file = src.override_text == nullptr;
  switch (node.kind) {
    case Kind::kInt32: {
      // ReadInt has already held the value to 32 bits, so the cast below loses nothing.
      auto v = ReadInt(key, src, kMin64, kMax32, kMax32);
      if (!v) return Fail(v.error());
      *std::get<std::int32_t*>(node.storage) = static_cast<std::int32_t>(*v);
      return {};
    }
    case Kind::kInt:
    case Kind::kInt64: {
      // kInt allows 64 bits from the file but 32 bits from an override: 3000000000 is accepted in
      // the file and refused as a word.
      auto v = ReadInt(key, src, kMin64, node.kind == Kind::kInt ? kMax32 : kMax64, kMax64);
      if (!v) return Fail(v.error());
      *std::get<std::int64_t*>(node.storage) = *v;
      return {};
    }
    case Kind::kDuration: {
      auto v = ReadUnits(key, src, true);
      if (!v) return Fail(v.error());
      *std::get<Duration*>(node.storage) = Duration(*v);
      return {};
    }
    case Kind::kSize: {
      auto v = ReadUnits(key, src, false);
      if (!v) return Fail(v.error());
      *std::get<std::int64_t*>(node.storage) = *v;
      return {};
    }
    case Kind::kBool: {
      bool* out = std::get<bool*>(node.storage);
      // The file needs a real TOML boolean; the words yes, no, on and off, in any letter case,
      // work in overrides only.
      if (from_file) {
        auto v = src.file_value->value_exact<bool>();
        if (!v) return Fail(ConfEntryValueError(key, Printed(*src.file_value), ""));
        *out = *v;
        return {};
      }
      std::string w = utils::ToLower(*src.override_text);
      if (w == "true" || w == "yes" || w == "on") {
        *out = true;
      } else if (w == "false" || w == "no" || w == "off") {
        *out = false;
      } else {
        return Fail(ConfEntryValueError(key, *src.override_text, ""));
      }
      return {};
    }
    case Kind::kText: {
      std::string v;
      if (from_file) {
        auto s = src.file_value->value_exact<std::string>();
        if (!s) return Fail(ConfEntryValueError(key, Printed(*src.file_value), ""));
        v = *s;
      } else {
        v = *src.override_text;
      }
      // An empty text and "-" are kept as they are and never become paths. A relative path from
      // the file starts at the file's directory, one from an override at the working directory:
      // "log/a" in "/etc/x/a.conf" becomes "/etc/x/log/a".
      if (node.path && !v.empty() && v != "-" && !fs::path(v).is_absolute())
        v = from_file ? MakeAbsolute((fs::path(FileDir(config)) / v).string()) : MakeAbsolute(v);
      *std::get<std::string*>(node.storage) = v;
      return {};
    }
    case Kind::kTextList: {
      std::vector<std::string> items;
      std::string printed;
      if (from_file) {
        const toml::array* a = src.file_value->as_array();
        printed = Printed(*src.file_value);
        if (a == nullptr) return Fail(ConfEntryValueError(key, printed, ""));
        for (const auto& e : *a) {
          auto s = e.value_exact<std::string>();
          // One element that is not a string rejects the whole list, and the message shows the
          // list in full.
          if (!s) return Fail(ConfEntryValueError(key, printed, ""));
          items.push_back(*s);
        }
      } else {
        printed = *src.override_text;
        std::string_view rest = *src.override_text;
        // Splits at commas and keeps empty items: "a,,b" gives three items and "a," gives "a" and
        // an empty one, which the last line of the loop adds. An empty override gives an empty
        // list, which is how a default list can be cleared.
        while (!rest.empty()) {
          size_t comma = rest.find(',');
          items.emplace_back(rest.substr(0, comma));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
          if (rest.empty()) items.emplace_back();
        }
      }
      // Each item of a path list is a pattern and may grow into several entries; the order of the
      // items is kept, with the matches of each one sorted.
      if (node.path) {
        std::vector<std::string> expanded;
        for (const auto& item : items) {
          if (item.empty() || item == "-") {
            expanded.push_back(item);
            continue;
          }
          std::string pattern = item;
          if (from_file && !fs::path(item).is_absolute())
            pattern = Cleaned(fs::path(FileDir(config)) / item);
          auto matches = Expand(pattern);
          if (!matches) return Fail(ConfEntryValueError(key, printed, ""));
          // A pattern without matches is kept as an absolute path, so a path that does not exist
          // yet is not lost from the list.
          if (matches->empty()) {
            expanded.push_back(from_file ? pattern : MakeAbsolute(pattern));
          } else {
            expanded.insert(expanded.end(), matches->begin(), matches->end());
          }
        }
        items = std::move(expanded);
      }
      *std::get<std::vector<std::string>*>(node.storage) = std::move(items);
      return {};
    }
    // Not reached from rec_conf, which descends into sections instead of assigning them.
    case Kind::kSection:
      break;
  }
  return {};
}

}  // namespace

void ConfigFileStruct::Delete(const std::string& key) { DeleteKey(*table_, key); }

Result<void> rec_conf(const ConfigFileStruct* file, std::map<std::string, std::string>& overrides,
                      std::vector<FieldNode>& nodes, const Configuration& config,
                      const std::string& prefix) {
  for (auto& node : nodes) {
    // A node without a doc cannot be set from either source; an override that names it stays in
    // the map.
    if (node.doc.empty()) continue;
    std::string key = prefix.empty() ? node.name : prefix + "." + node.name;
    if (node.kind == Kind::kSection) {
      overrides.erase(key);  // a section cannot be set by an override
      if (auto r = rec_conf(file, overrides, node.children, config, key); !r) return r;
      continue;
    }
    Source src;
    std::string override_text;
    // The text is copied before the erase, because erasing destroys the map's string while src
    // must point to valid text until Assign returns. Finding an override also means the file's
    // value is not looked at, so a bad file value it replaces raises no error.
    if (auto it = overrides.find(key); it != overrides.end()) {
      override_text = it->second;
      overrides.erase(it);
      src.override_text = &override_text;
    } else if (file != nullptr) {
      src.file_value = LookUp(file->table(), key);
    }
    // Set in neither place: the field keeps the value it already had, normally its default.
    if (src.override_text == nullptr && src.file_value == nullptr) continue;
    // Fields assigned before the failing one keep their new values, so after an error the record
    // is only partly filled.
    if (auto r = Assign(node, key, src, config); !r) return r;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Quotes a text as a TOML basic string, escaping what that form does not allow literally.
std::string TomlString(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that the bytes of UTF-8 characters, 0x80 and up, are not negative and do
  // not pass the control-character test; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += logging::Sprintf("\\u%04x", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A duration in a form that reading takes back to the same value. The hours-minutes-seconds
// form, but the reader knows no "µs" (the microsecond range goes in nanoseconds) and no
// negative text (whole negative seconds go as a number of seconds, the form a file gives them
// in; nothing reads a negative fraction of a second, so no record holds one).
std::string TomlDuration(Duration d) {
  using namespace std::chrono_literals;
  // -90s is written as the bare number -90, which ReadUnits multiplies back into nanoseconds.
  if (d < 0ns && d % 1s == 0ns) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  // 250 microseconds is written as "250000ns".
  if (d >= 1us && d < 1ms) return TomlString(std::to_string(d.count()) + "ns");
  return TomlString(argparser::FormatDuration(d));
}

// An entry of a path list as the file must spell it to read back as itself. Entries are read as
// patterns: the pattern characters in the name of a file that exists (a match of an earlier
// pattern, such as /usr/bin/[) are escaped so that they match that file alone. Any other entry,
// a pattern that matched nothing among them, stays as it is.
std::string PathListEntry(const std::string& item) {
  constexpr std::string_view kPatternChars = "*?[\\";
  if (item.find_first_of(kPatternChars) == std::string::npos) return item;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(item, ec))) return item;
  std::string out;
  for (char c : item) {
    if (kPatternChars.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string TomlValue(const FieldNode& n) {
  switch (n.kind) {
    case Kind::kBool:
      return *std::get<bool*>(n.storage) ? "true" : "false";
    case Kind::kInt32:
      return std::to_string(*std::get<std::int32_t*>(n.storage));
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kSize:
      return std::to_string(*std::get<std::int64_t*>(n.storage));
    case Kind::kDuration:
      return TomlDuration(*std::get<Duration*>(n.storage));
    case Kind::kText:
      return TomlString(*std::get<std::string*>(n.storage));
    case Kind::kTextList: {
      std::string out = "[";
      const auto& items = *std::get<std::vector<std::string>*>(n.storage);
      for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + TomlString(n.path ? PathListEntry(items[i]) : items[i]);
      }
      return out + "]";
    }
    case Kind::kSection:
      break;
  }
  return "";
}

// Plain keys first, then sub-tables, each sorted by name; a table at nesting level L has its
// heading indented by 2(L-1) spaces and its keys by 2L.
void WriteTable(std::ostream& out, const std::vector<FieldNode>& nodes, const std::string& key,
                int level) {
  const std::string indent(static_cast<size_t>(2 * level), ' ');
  // These point into nodes, so sorting them leaves the caller's order alone.
  std::vector<const FieldNode*> plain, tables;
  for (const auto& n : nodes) {
    if (n.doc.empty()) continue;
    (n.kind == Kind::kSection ? tables : plain).push_back(&n);
  }
  auto by_name = [](const FieldNode* a, const FieldNode* b) { return a->name < b->name; };
  std::sort(plain.begin(), plain.end(), by_name);
  std::sort(tables.begin(), tables.end(), by_name);
  // Plain keys have to come before the sub-tables: in TOML a key belongs to the last heading above
  // it, so one written later would land in the wrong table.
  for (const auto* n : plain) out << indent << n->name << " = " << TomlValue(*n) << "\n";
  for (const auto* t : tables) {
    // A heading carries the full dotted path whatever its indentation, as in [Database.Postgres];
    // the indentation has no meaning in TOML.
    std::string sub = key.empty() ? t->name : key + "." + t->name;
    out << "\n" << indent << "[" << sub << "]\n";
    WriteTable(out, t->children, sub, level + 1);
  }
}

}  // namespace

// Takes a copy because the nodes hold non-const pointers into the record they describe; the copy
// lives until the text is built.
std::string WriteConfig(Configuration config) {
  std::ostringstream out;
  WriteTable(out, DescribeFields(config), "", 0);
  return out.str();
}

std::string WriteConfigWithoutPasswords(Configuration config) {
  // Clears the copy only; the caller's record keeps its passwords.
  config.Database.Postgres.Password.clear();
  config.Database.MySql.Password.clear();
  return WriteConfig(std::move(config));
}

// ---------------------------------------------------------------------------------------------
// Help

namespace {

// Prints each setting with its value and doc. Cases that break share the doc line after the
// switch; sections and durations print their own doc and continue past it.
void HelpWalk(std::ostream& out, const std::vector<FieldNode>& nodes, const std::string& prefix) {
  for (const auto& n : nodes) {
    if (n.doc.empty()) continue;
    std::string key = prefix.empty() ? n.name : prefix + "." + n.name;
    switch (n.kind) {
      case Kind::kSection:
        out << "[" << key << "] # " << n.doc << "\n";
        HelpWalk(out, n.children, key);
        continue;
      case Kind::kInt32:
      case Kind::kInt:
      case Kind::kInt64:
      case Kind::kSize:
        out << "\t" << n.name << " = INT\n\t\t# Value: " << TomlValue(n) << "\n";
        break;
      case Kind::kDuration: {
        // Fractions of a second are cut off: 3725s shows as 1 hours 2 minutes 5 seconds, and
        // 1500ms as 1 second with zero hours and minutes.
        auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(*std::get<Duration*>(n.storage))
                .count();
        out << "\t" << n.name << " = DURATION\n\t\t# Value: \""
            << logging::Sprintf("%d hours %d minutes %d seconds", secs / 3600, secs % 3600 / 60,
                                secs % 60)
            << "\"\n\t# " << n.doc << "\n";
        continue;
      }
      case Kind::kBool:
        out << "\t" << n.name << " = true|false\n\t\t# Value: " << TomlValue(n) << "\n";
        break;
      case Kind::kText: {
        // Secrets are picked by full key and shown as empty. Another password setting would have
        // to be added here and in WriteConfigWithoutPasswords.
        bool secret = key == "Database.Postgres.Password" || key == "Database.MySql.Password";
        out << "\t" << n.name << " = \"...\"\n\t\t# Value: \""
            << (secret ? "" : *std::get<std::string*>(n.storage)) << "\"\n";
        break;
      }
      case Kind::kTextList: {
        // Each item brings its own quotes, so joined is non-empty after the first one even if that
        // item is empty, and the comma test below holds.
        std::string joined;
        for (const auto& item : *std::get<std::vector<std::string>*>(n.storage))
          joined += (joined.empty() ? "\"" : ",\"") + item + "\"";
        out << "\t" << n.name << " = [ \"...\",...]\n\t\t# Value: [" << joined << "]\n";
        break;
      }
    }
    out << "\t\t# " << n.doc << "\n";
  }
}

}  // namespace

void conf_help(Configuration& config, std::ostream& out) {
  const std::string rule(33, '=');
  out << "Configuration file in TOML format\n" << rule << "\n\n";
  // The values shown are those in config at the time of the call, so they are the defaults only if
  // nothing has been read into it yet.
  HelpWalk(out, DescribeFields(config), "");
  out << "\n"
      << rule << "\n"
      << "INT is an integer in deciman format\n"
      << "DURATION is string defining a time duration. It is a space-separated \n"
      << "  concatenation of time elements, for example\n"
      << "\t1 year 30 days\n"
      << "\t1 hour 2 minutes 3 seconds\n"
      << "  The recognized time elements are:\n"
      << "\tINT year[s] number of years\n"
      << "\tINT day[s] number of days\n"
      << "\tINT hour[s] number of hours\n"
      << "\tINT min[ute][s] number of minutes\n"
      << "\tINT sec[ond][s] number of seconds \n"
      << "\tINT ms number of milliseconds\n"
      << "\tINT mus number of microseconds\n"
      << "\tINT ns number of nanoseconds\n"
      << "\n"
      << "Recognized MIME formats:\n";
  // Each name gives one line, such as application/x-zelvik-task[+zstd|+gzip].
  for (const char* f : {"task", "json", "ptf", "lp", "mps", "cbf", "opf"})
    out << "\tapplication/x-zelvik-" << f << "[+zstd|+gzip]\n";
  out << "\n\t \n";
}

}  // namespace orvane::configuration
