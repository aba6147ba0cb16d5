// Our JSON problem format (described in docs/formats.md), parsed as the text is decoded: each
// variable and constraint becomes part of the problem as soon as its closing brace is read and
// its tree is dropped, and members the format does not have are never built.
#include <cmath>
#include <cstddef>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "zelvik/reader_support.h"
#include "zelvik/readers.h"

namespace orvane::zelvik {

namespace {

using nlohmann::json;

// The format nests four levels. Deeper documents are refused while parsing: the parser's own
// stacks grow with the depth.
constexpr int kMaxDepth = 64;

// The parser holds a whole string or number while it reads it. Names are at most 255 bytes
// (six times that escaped); a longer run is no part of a problem and ends the text.
constexpr std::size_t kMaxRun = 64 * 1024;

// The text for the parser, which reads it through an iterator pair, one byte at a time.
class JsonText {
 public:
  explicit JsonText(TextSource& source) : in_(source) {}

  int Peek() { return stopped_ ? -1 : in_.Peek(); }
  void Skip() {
    Track(static_cast<char>(in_.Peek()));
    in_.Skip();
  }
  // Ends the text here: the parser stops at once.
  void Stop() { stopped_ = true; }
  bool too_long() const { return too_long_; }
  const std::optional<Error>& error() const { return in_.error(); }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    explicit Iterator(JsonText* text = nullptr) : text_(text) {}
    char operator*() const { return static_cast<char>(text_->Peek()); }
    Iterator& operator++() {
      text_->Skip();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // Only ever compared with the end, which the default iterator stands for.
    bool operator==(const Iterator& other) const { return AtEnd() == other.AtEnd(); }

   private:
    bool AtEnd() const { return text_ == nullptr || text_->Peek() < 0; }
    JsonText* text_;
  };

 private:
  static bool Separates(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}' || c == '[' ||
           c == ']' || c == ',' || c == ':';
  }

  void Track(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        run_ = 0;
        return;
      }
    } else if (c == '"') {
      in_string_ = true;
      run_ = 0;
      return;
    } else if (Separates(c)) {
      run_ = 0;
      return;
    }
    if (++run_ > kMaxRun) {
      too_long_ = true;
      stopped_ = true;
    }
  }

  TextCursor in_;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t run_ = 0;
  bool stopped_ = false;
  bool too_long_ = false;
};

// A number the solver can use: JSON has no infinity, but "1e999" reads as one.
Result<double> Finite(const json& v, const char* key) {
  if (!v.is_number()) return Fail(std::string("'") + key + "' not a number");
  double d = v.get<double>();
  if (!std::isfinite(d)) return Fail(std::string("'") + key + "' out of range");
  return d;
}

// A bound is a number, null (no bound: `none`, an infinity) or one of the texts "inf", "-inf";
// an absent bound is the default `absent`.
Result<double> Bound(const json& obj, const char* key, double absent, double none) {
  auto it = obj.find(key);
  if (it == obj.end()) return absent;
  if (it->is_null()) return none;
  if (it->is_number()) return Finite(*it, key);
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "inf" || s == "+inf") return kInf;
    if (s == "-inf") return -kInf;
  }
  return Fail(std::string("'") + key + "' must be a number, null, \"inf\" or \"-inf\"");
}

// The member "name", or the fallback when it is absent. Variables and constraints need a
// name the other formats can carry; the problem itself may be left unnamed.
enum class EmptyName { kRefused, kAllowed };

Result<std::string> Name(const json& obj, const std::string& fallback, std::string_view what,
                         EmptyName empty) {
  auto it = obj.find("name");
  if (it == obj.end()) return fallback;
  if (!it->is_string()) return Fail("'name' must be a text");
  const auto& name = it->get_ref<const std::string&>();
  // An empty name skips CheckName only where the caller allows it. The fallback is returned above
  // without a check.
  if (name.empty() && empty == EmptyName::kAllowed) return name;
  if (auto checked = CheckName(name, what); !checked) return Fail(checked.error());
  return name;
}

// The member, or an empty value of the same kind when it is absent (no copy either way).
const json& MemberOr(const json& obj, const char* key, const json& absent) {
  // The result refers to either obj or absent, so both must outlive it; a temporary as fallback
  // would dangle. A member that is present but null is returned as null, not replaced by the
  // fallback.
  auto it = obj.find(key);
  return it == obj.end() ? absent : *it;
}

// Builds the problem from the parser's events.
class JsonReader {
 public:
  explicit JsonReader(TextSource& source) : text_(source) {}

  Result<Problem> Read() {
    json::parser_callback_t on_event = [this](int depth, json::parse_event_t event, json& v) {
      return OnEvent(depth, event, v);
    };
    json doc = json::parse(JsonText::Iterator(&text_), JsonText::Iterator(), on_event,
                           /*allow_exceptions=*/false);
    if (const std::optional<Error>& e = text_.error()) {
      if (IsSourceError(*e)) return Fail(*e);
      return Fail("Malformed JSON problem: " + e->text());
    }
    if (text_.too_long()) {
      return Fail("Malformed JSON problem: a string or number longer than " +
                  std::to_string(kMaxRun) + " bytes");
    }
    if (error_) return Fail(*error_);
    if (doc.is_discarded()) return Fail("Malformed JSON problem: not valid JSON");
    if (!doc.is_object()) return Fail("Malformed JSON problem: the document must be an object");
    if (auto r = ReadHead(doc); !r) return Fail(r.error());
    if (variables_ == 0) {
      return Fail("Malformed JSON problem: 'variables' must be a non-empty array");
    }
    // Constraints given before the variables waited for them.
    for (const json& c : waiting_) {
      if (auto r = AddConstraint(c); !r) return Fail(r.error());
    }
    return std::move(p_);
  }

 private:
  enum class Member { kOther, kVariables, kConstraints };

  bool Stop(std::string text) {
    error_ = Error(std::move(text));
    text_.Stop();
    return false;
  }

  // Returns whether the parser keeps the value.
  bool OnEvent(int depth, json::parse_event_t event, json& v) {
    using Event = json::parse_event_t;
    if (error_) return false;
    bool opens = event == Event::object_start || event == Event::array_start;
    if (opens && depth >= kMaxDepth) {
      return Stop("Malformed JSON problem: nested deeper than " + std::to_string(kMaxDepth) +
                  " levels");
    }
    if (depth == 0 && event != Event::object_start && event != Event::object_end) {
      return Stop("Malformed JSON problem: the document must be an object");
    }
    if (depth == 1) return OnMember(event, v);
    if (member_ == Member::kOther) return true;
    if (depth == 2 &&
        (event == Event::object_end || event == Event::array_end || event == Event::value)) {
      return OnEntry(v);
    }
    // The members of an entry that the format has; others are dropped as they are read.
    if (depth == 3 && event == Event::key) {
      const auto& key = v.get_ref<const std::string&>();
      if (key == "name" || key == "lb" || key == "ub") return true;
      if (member_ == Member::kVariables) return key == "type" || key == "obj";
      return key == "terms";
    }
    return true;
  }

  bool OnMember(json::parse_event_t event, json& v) {
    using Event = json::parse_event_t;
    if (event == Event::key) {
      const auto& key = v.get_ref<const std::string&>();
      member_ = key == "variables"     ? Member::kVariables
                : key == "constraints" ? Member::kConstraints
                                       : Member::kOther;
      if (member_ != Member::kOther) {
        if (seen_[static_cast<int>(member_)]) return Stop("Malformed JSON problem: second " + key);
        seen_[static_cast<int>(member_)] = true;
        return true;
      }
      head_key_ = key;
      return key == "name" || key == "sense" || key == "objective_constant";
    }
    if (member_ == Member::kOther) {
      // The head members are single values; a tree in their place is not held.
      if (event != Event::object_start && event != Event::array_start) return true;
      if (head_key_ == "name")
        return Stop("Malformed JSON problem: problem: 'name' must be a text");
      if (head_key_ == "sense") {
        return Stop("Malformed JSON problem: 'sense' must be \"min\" or \"max\"");
      }
      return Stop("Malformed JSON problem: '" + head_key_ + "' not a number");
    }
    if (event == Event::array_start) {
      entries_ = 0;
      return true;
    }
    if (event == Event::array_end) {
      if (member_ == Member::kVariables) variables_done_ = true;
      return true;
    }
    return Stop(member_ == Member::kVariables
                    ? "Malformed JSON problem: 'variables' must be a non-empty array"
                    : "Malformed JSON problem: 'constraints' must be an array");
  }

  // A variable or constraint, complete. None stays in the tree: the parser looks through all
  // that its array holds whenever an entry ends.
  bool OnEntry(json& v) {
    std::size_t n = entries_++;
    Result<void> r;
    if (member_ == Member::kVariables) {
      r = AddVariable(v, n);
    } else if (variables_done_) {
      r = AddConstraint(v);
    } else {
      waiting_.push_back(std::move(v));  // until the variables are known
    }
    if (!r) return Stop(r.error().text());
    return false;
  }

  Result<void> ReadHead(const json& doc) {
    auto name = Name(doc, "", "problem", EmptyName::kAllowed);
    if (!name) return Fail("Malformed JSON problem: problem: " + name.error().text());
    p_.name = *name;
    if (auto it = doc.find("sense"); it != doc.end()) {
      if (*it == "min" || *it == "minimize") {
        p_.sense = ObjSense::kMinimize;
      } else if (*it == "max" || *it == "maximize") {
        p_.sense = ObjSense::kMaximize;
      } else {
        return Fail("Malformed JSON problem: 'sense' must be \"min\" or \"max\"");
      }
    }
    if (auto it = doc.find("objective_constant"); it != doc.end()) {
      auto constant = Finite(*it, "objective_constant");
      if (!constant) return Fail("Malformed JSON problem: " + constant.error().text());
      p_.objective_offset = *constant;
    }
    return {};
  }

  static Unexpected<Error> EntryError(const std::string& where, const Error& e) {
    return Fail("Malformed JSON problem: " + where + ": " + e.text());
  }

  Result<void> AddVariable(const json& v, std::size_t j) {
    std::string where = "variable " + std::to_string(j);
    if (!v.is_object()) return Fail("Malformed JSON problem: " + where + " must be an object");
    Column c;
    auto n = Name(v, "x" + std::to_string(j), "variable", EmptyName::kRefused);
    if (!n) return EntryError(where, n.error());
    c.name = *n;
    const json& type_value = MemberOr(v, "type", kContinuous);
    if (!type_value.is_string()) {
      return Fail("Malformed JSON problem: " + where + ": 'type' must be a text");
    }
    const std::string& type = type_value.get_ref<const std::string&>();
    if (type == "binary") {
      c.type = VarType::kInteger;
      c.lower = 0;
      c.upper = 1;
    } else if (type == "integer") {
      c.type = VarType::kInteger;
    } else if (type != "continuous") {
      return Fail("Malformed JSON problem: " + where + ": unknown type " + Quoted(type));
    }
    auto lb = Bound(v, "lb", c.lower, -kInf);
    if (!lb) return EntryError(where, lb.error());
    auto ub = Bound(v, "ub", c.upper, kInf);
    if (!ub) return EntryError(where, ub.error());
    c.lower = *lb;
    c.upper = *ub;
    if (auto it = v.find("obj"); it != v.end()) {
      auto obj = Finite(*it, "obj");
      if (!obj) return EntryError(where, obj.error());
      c.objective = *obj;
    }
    if (!index_.emplace(c.name, static_cast<std::int32_t>(j)).second) {
      return Fail("Malformed JSON problem: duplicate variable name " + Quoted(c.name));
    }
    p_.columns.push_back(std::move(c));
    ++variables_;
    return {};
  }

  Result<void> AddConstraint(const json& c) {
    std::size_t i = p_.rows.size();
    std::string where = "constraint " + std::to_string(i);
    if (!c.is_object()) return Fail("Malformed JSON problem: " + where + " must be an object");
    Row r;
    auto n = Name(c, "c" + std::to_string(i), "constraint", EmptyName::kRefused);
    if (!n) return EntryError(where, n.error());
    r.name = *n;
    auto lb = Bound(c, "lb", -kInf, -kInf);
    if (!lb) return EntryError(where, lb.error());
    auto ub = Bound(c, "ub", kInf, kInf);
    if (!ub) return EntryError(where, ub.error());
    r.lower = *lb;
    r.upper = *ub;
    const json& terms = MemberOr(c, "terms", kNoObject);
    if (!terms.is_object()) {
      return Fail("Malformed JSON problem: " + where + ": 'terms' must be an object");
    }
    for (const auto& [var, coef] : terms.items()) {
      auto it = index_.find(var);
      if (it == index_.end()) {
        return Fail("Malformed JSON problem: " + where + ": unknown variable " + Quoted(var));
      }
      auto value = Finite(coef, "coefficient");
      if (!value) {
        return Fail("Malformed JSON problem: " + where + ": coefficient of " + Quoted(var) + " " +
                    (coef.is_number() ? "out of range" : "not a number"));
      }
      p_.entries.push_back({static_cast<std::int32_t>(i), it->second, *value});
    }
    p_.rows.push_back(std::move(r));
    return {};
  }

  const json kNoObject = json::object();
  const json kContinuous = "continuous";
  JsonText text_;
  std::optional<Error> error_;
  Problem p_;
  std::map<std::string, std::int32_t, std::less<>> index_;
  Member member_ = Member::kOther;
  std::string head_key_;  // the last member of the document outside its two arrays
  bool seen_[3] = {};
  std::vector<json> waiting_;  // constraints read before the variables
  std::size_t entries_ = 0;    // of the current member's array
  std::size_t variables_ = 0;
  bool variables_done_ = false;
};

}  // namespace

Result<Problem> ReadJsonProblem(TextSource& text) { return JsonReader(text).Read(); }

}  // namespace orvane::zelvik
