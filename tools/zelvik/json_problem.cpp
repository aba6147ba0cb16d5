// Our JSON problem format (described in docs/formats.md).
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "zelvik/reader_support.h"
#include "zelvik/readers.h"

namespace orvane::zelvik {

namespace {

using nlohmann::json;

// The format nests four levels. Deeper documents are refused while parsing, before a tree is
// built: copying or printing a tree takes stack in proportion to its depth.
constexpr int kMaxDepth = 64;

Result<json> ParseBounded(std::string_view data) {
  bool too_deep = false;
  json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t event, json&) {
    bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) too_deep = true;
    return !too_deep;
  };
  json doc = json::parse(data, limit, /*allow_exceptions=*/false);
  if (too_deep) {
    return Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (doc.is_discarded()) return Fail("not valid JSON");
  return doc;
}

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
  if (name.empty() && empty == EmptyName::kAllowed) return name;
  if (auto checked = CheckName(name, what); !checked) return Fail(checked.error());
  return name;
}

// The member, or an empty value of the same kind when it is absent (no copy either way).
const json& MemberOr(const json& obj, const char* key, const json& absent) {
  auto it = obj.find(key);
  return it == obj.end() ? absent : *it;
}

}  // namespace

Result<Problem> ReadJsonProblem(std::string_view data) {
  auto parsed = ParseBounded(data);
  if (!parsed) return Fail("Malformed JSON problem: " + parsed.error().text());
  const json& doc = *parsed;
  if (!doc.is_object()) return Fail("Malformed JSON problem: the document must be an object");
  Problem p;
  auto fail = [](const std::string& where, const Error& e) {
    return Fail("Malformed JSON problem: " + where + ": " + e.text());
  };
  auto name = Name(doc, "", "problem", EmptyName::kAllowed);
  if (!name) return fail("problem", name.error());
  p.name = *name;
  if (auto it = doc.find("sense"); it != doc.end()) {
    if (*it == "min" || *it == "minimize") {
      p.sense = ObjSense::kMinimize;
    } else if (*it == "max" || *it == "maximize") {
      p.sense = ObjSense::kMaximize;
    } else {
      return Fail("Malformed JSON problem: 'sense' must be \"min\" or \"max\"");
    }
  }
  if (auto it = doc.find("objective_constant"); it != doc.end()) {
    auto constant = Finite(*it, "objective_constant");
    if (!constant) return Fail("Malformed JSON problem: " + constant.error().text());
    p.objective_offset = *constant;
  }
  const json kNoArray = json::array();
  const json kNoObject = json::object();
  const json kContinuous = "continuous";
  const json& vars = MemberOr(doc, "variables", kNoArray);
  if (!vars.is_array() || vars.empty()) {
    return Fail("Malformed JSON problem: 'variables' must be a non-empty array");
  }
  std::map<std::string, std::int32_t, std::less<>> index;
  for (size_t j = 0; j < vars.size(); ++j) {
    const json& v = vars[j];
    std::string where = "variable " + std::to_string(j);
    if (!v.is_object()) return Fail("Malformed JSON problem: " + where + " must be an object");
    Column c;
    auto n = Name(v, "x" + std::to_string(j), "variable", EmptyName::kRefused);
    if (!n) return fail(where, n.error());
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
    if (!lb) return fail(where, lb.error());
    auto ub = Bound(v, "ub", c.upper, kInf);
    if (!ub) return fail(where, ub.error());
    c.lower = *lb;
    c.upper = *ub;
    if (auto it = v.find("obj"); it != v.end()) {
      auto obj = Finite(*it, "obj");
      if (!obj) return fail(where, obj.error());
      c.objective = *obj;
    }
    if (!index.emplace(c.name, static_cast<std::int32_t>(j)).second) {
      return Fail("Malformed JSON problem: duplicate variable name " + Quoted(c.name));
    }
    p.columns.push_back(std::move(c));
  }
  const json& cons = MemberOr(doc, "constraints", kNoArray);
  if (!cons.is_array()) return Fail("Malformed JSON problem: 'constraints' must be an array");
  for (size_t i = 0; i < cons.size(); ++i) {
    const json& c = cons[i];
    std::string where = "constraint " + std::to_string(i);
    if (!c.is_object()) return Fail("Malformed JSON problem: " + where + " must be an object");
    Row r;
    auto n = Name(c, "c" + std::to_string(i), "constraint", EmptyName::kRefused);
    if (!n) return fail(where, n.error());
    r.name = *n;
    auto lb = Bound(c, "lb", -kInf, -kInf);
    if (!lb) return fail(where, lb.error());
    auto ub = Bound(c, "ub", kInf, kInf);
    if (!ub) return fail(where, ub.error());
    r.lower = *lb;
    r.upper = *ub;
    const json& terms = MemberOr(c, "terms", kNoObject);
    if (!terms.is_object()) {
      return Fail("Malformed JSON problem: " + where + ": 'terms' must be an object");
    }
    for (const auto& [var, coef] : terms.items()) {
      auto it = index.find(var);
      if (it == index.end()) {
        return Fail("Malformed JSON problem: " + where + ": unknown variable " + Quoted(var));
      }
      auto value = Finite(coef, "coefficient");
      if (!value) {
        return Fail("Malformed JSON problem: " + where + ": coefficient of " + Quoted(var) + " " +
                    (coef.is_number() ? "out of range" : "not a number"));
      }
      p.entries.push_back({static_cast<std::int32_t>(i), it->second, *value});
    }
    p.rows.push_back(std::move(r));
  }
  return p;
}

}  // namespace orvane::zelvik
