// Our JSON problem format (described in docs/formats.md).
#include <map>
#include <nlohmann/json.hpp>

#include "zelvik/readers.h"

namespace orvane::zelvik {

namespace {

using nlohmann::json;

// A bound is a number, null/absent (no bound) or one of the texts "inf", "-inf".
Result<double> Bound(const json& obj, const char* key, double absent) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return absent;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "inf" || s == "+inf") return kInf;
    if (s == "-inf") return -kInf;
  }
  return Fail(std::string("'") + key + "' must be a number, null, \"inf\" or \"-inf\"");
}

Result<std::string> Name(const json& obj, const std::string& fallback) {
  auto it = obj.find("name");
  if (it == obj.end()) return fallback;
  if (!it->is_string()) return Fail("'name' must be a text");
  return it->get<std::string>();
}

}  // namespace

Result<Problem> ReadJsonProblem(std::string_view data) {
  json doc = json::parse(data, nullptr, false);
  if (doc.is_discarded()) return Fail("Malformed JSON problem: not valid JSON");
  if (!doc.is_object()) return Fail("Malformed JSON problem: the document must be an object");
  Problem p;
  auto fail = [](const std::string& where, const Error& e) {
    return Fail("Malformed JSON problem: " + where + ": " + e.text());
  };
  auto name = Name(doc, "");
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
    if (!it->is_number()) return Fail("Malformed JSON problem: 'objective_constant' not a number");
    p.objective_offset = it->get<double>();
  }
  const json& vars = doc.value("variables", json::array());
  if (!vars.is_array() || vars.empty()) {
    return Fail("Malformed JSON problem: 'variables' must be a non-empty array");
  }
  std::map<std::string, std::int32_t, std::less<>> index;
  for (size_t j = 0; j < vars.size(); ++j) {
    const json& v = vars[j];
    std::string where = "variable " + std::to_string(j);
    if (!v.is_object()) return Fail("Malformed JSON problem: " + where + " must be an object");
    Column c;
    auto n = Name(v, "x" + std::to_string(j));
    if (!n) return fail(where, n.error());
    c.name = *n;
    std::string type = v.value("type", "continuous");
    if (type == "binary") {
      c.type = VarType::kInteger;
      c.lower = 0;
      c.upper = 1;
    } else if (type == "integer") {
      c.type = VarType::kInteger;
    } else if (type != "continuous") {
      return Fail("Malformed JSON problem: " + where + ": unknown type '" + type + "'");
    }
    auto lb = Bound(v, "lb", c.lower);
    if (!lb) return fail(where, lb.error());
    auto ub = Bound(v, "ub", c.upper);
    if (!ub) return fail(where, ub.error());
    c.lower = *lb;
    c.upper = *ub;
    if (auto it = v.find("obj"); it != v.end()) {
      if (!it->is_number())
        return Fail("Malformed JSON problem: " + where + ": 'obj' not a number");
      c.objective = it->get<double>();
    }
    if (!index.emplace(c.name, static_cast<std::int32_t>(j)).second) {
      return Fail("Malformed JSON problem: duplicate variable name '" + c.name + "'");
    }
    p.columns.push_back(std::move(c));
  }
  const json& cons = doc.value("constraints", json::array());
  if (!cons.is_array()) return Fail("Malformed JSON problem: 'constraints' must be an array");
  for (size_t i = 0; i < cons.size(); ++i) {
    const json& c = cons[i];
    std::string where = "constraint " + std::to_string(i);
    if (!c.is_object()) return Fail("Malformed JSON problem: " + where + " must be an object");
    Row r;
    auto n = Name(c, "c" + std::to_string(i));
    if (!n) return fail(where, n.error());
    r.name = *n;
    auto lb = Bound(c, "lb", -kInf);
    if (!lb) return fail(where, lb.error());
    auto ub = Bound(c, "ub", kInf);
    if (!ub) return fail(where, ub.error());
    r.lower = *lb;
    r.upper = *ub;
    const json& terms = c.value("terms", json::object());
    if (!terms.is_object()) {
      return Fail("Malformed JSON problem: " + where + ": 'terms' must be an object");
    }
    for (const auto& [var, coef] : terms.items()) {
      auto it = index.find(var);
      if (it == index.end()) {
        return Fail("Malformed JSON problem: " + where + ": unknown variable '" + var + "'");
      }
      if (!coef.is_number()) {
        return Fail("Malformed JSON problem: " + where + ": coefficient of '" + var +
                    "' not a number");
      }
      p.entries.push_back({static_cast<std::int32_t>(i), it->second, coef.get<double>()});
    }
    p.rows.push_back(std::move(r));
  }
  return p;
}

}  // namespace orvane::zelvik
