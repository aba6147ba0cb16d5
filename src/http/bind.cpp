/*
 * Fills caller-owned variables from a request's JSON body or query string, and parses JSON text
 * under a nesting limit. Both paths walk a list of fields, each a name with a typed pointer: a
 * body goes through ParseJSON, a member lookup and Assign, while query values go through
 * AssignText. The functions working on text return the reason for a failure; the Context wrappers
 * drop it and abort the chain with a status. Fields are written in list order, so a failure leaves
 * earlier ones already changed.
 */
#include "http/bind.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "http/urltext.h"

namespace orvane::http {

namespace {

using json = nlohmann::json;

// Picks the conversion by the pointer type the target holds and converts only when the JSON type
// fits: a quoted "5" is refused for a number.
Result<void> Assign(const json& v, const FieldTarget& target, std::string_view name) {
  if (v.is_null()) return {};
  auto wrong = [&] { return Fail("wrong type for member " + std::string(name)); };
  if (auto* s = std::get_if<std::string*>(&target)) {
    if (!v.is_string()) return wrong();
    **s = v.get<std::string>();
  } else if (auto* i = std::get_if<int64_t*>(&target)) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 lands here and
    // is refused before the cast could turn it negative. A value such as 1.0 is a float and fits
    // neither integer branch.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return wrong();
      }
      **i = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      **i = v.get<int64_t>();
    } else {
      return wrong();
    }
  } else if (auto* i32 = std::get_if<int32_t*>(&target)) {
    if (!v.is_number_integer()) return wrong();
    // Unsigned values are compared as uint64_t: read as int64_t, 18446744073709551615 would become
    // -1 and pass the range test.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > INT32_MAX
                               : (v.get<int64_t>() > INT32_MAX || v.get<int64_t>() < INT32_MIN)) {
      return wrong();
    }
    **i32 = static_cast<int32_t>(v.get<int64_t>());
  } else if (auto* b = std::get_if<bool*>(&target)) {
    if (!v.is_boolean()) return wrong();
    **b = v.get<bool>();
  } else if (auto* d = std::get_if<double*>(&target)) {
    if (!v.is_number()) return wrong();
    **d = v.get<double>();
  } else if (auto* vs = std::get_if<std::vector<std::string>*>(&target)) {
    if (!v.is_array()) return wrong();
    // Collected aside, so a bad element in the middle leaves the target vector as it was.
    std::vector<std::string> out;
    for (const json& e : v) {
      if (!e.is_string()) return wrong();
      out.push_back(e.get<std::string>());
    }
    **vs = std::move(out);
  } else if (auto* vi = std::get_if<std::vector<int64_t>*>(&target)) {
    if (!v.is_array()) return wrong();
    std::vector<int64_t> out;
    for (const json& e : v) {
      if (!e.is_number_integer() ||
          (e.is_number_unsigned() &&
           e.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        return wrong();
      }
      out.push_back(e.get<int64_t>());
    }
    **vi = std::move(out);
  }
  return {};
}

// Needs at least one value. Scalar targets use the first and vector targets take them all:
// id=1&id=2 gives 1 or {1, 2}.
Result<void> AssignText(const std::vector<std::string>& values, const FieldTarget& target,
                        std::string_view name) {
  auto bad = [&] { return Fail("bad value for key " + std::string(name)); };
  const std::string& first = values.front();
  auto parse_int = [](std::string_view s, int64_t& out) {
    // from_chars accepts a leading minus but no plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed: "12x" yields 12 but stops before the end, so it fails.
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  if (auto* s = std::get_if<std::string*>(&target)) {
    **s = first;
  } else if (auto* i = std::get_if<int64_t*>(&target)) {
    if (!parse_int(first, **i)) return bad();
  } else if (auto* i32 = std::get_if<int32_t*>(&target)) {
    int64_t v = 0;
    if (!parse_int(first, v) || v > INT32_MAX || v < INT32_MIN) return bad();
    **i32 = static_cast<int32_t>(v);
  } else if (auto* b = std::get_if<bool*>(&target)) {
    std::optional<bool> v = ParseBool(first);
    if (!v) return bad();
    **b = *v;
  } else if (auto* d = std::get_if<double*>(&target)) {
    char* end = nullptr;
    double v = std::strtod(first.c_str(), &end);
    // strtod stops quietly at the first character it cannot use, so the end pointer must reach the
    // full size; this also refuses an embedded NUL. Empty text would pass that comparison and
    // needs its own test.
    if (first.empty() || end != first.c_str() + first.size()) return bad();
    **d = v;
  } else if (auto* vs = std::get_if<std::vector<std::string>*>(&target)) {
    **vs = values;
  } else if (auto* vi = std::get_if<std::vector<int64_t>*>(&target)) {
    std::vector<int64_t> out;
    for (const std::string& s : values) {
      int64_t v = 0;
      if (!parse_int(s, v)) return bad();
      out.push_back(v);
    }
    **vi = std::move(out);
  }
  return {};
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

Result<json> ParseJSON(std::string_view text) {
  // The callback sees each container open with the depth of its parent; once one is too deep,
  // refusing every later value keeps the parser from building anything more.
  bool too_deep = false;
  json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t event, json&) {
    bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The outermost container reports depth 0, so with a maximum of 64 the 64th level reports 63
    // and passes, and the 65th reports 64 and is refused.
    if (opens && depth >= kJSONMaxDepth) too_deep = true;
    return !too_deep;
  };
  json doc = json::parse(text, limit, /*allow_exceptions=*/false);
  // Tested before the discarded state, since refusing values can also leave the document discarded
  // and would then be reported as not JSON.
  if (too_deep) return Fail("JSON nested deeper than " + std::to_string(kJSONMaxDepth) + " levels");
  if (doc.is_discarded()) return Fail("not JSON");
  return doc;
}

Result<void> BindJSONText(std::string_view body, const std::vector<BindField>& fields) {
  Result<json> parsed = ParseJSON(body);
  if (!parsed) return Fail("body is " + parsed.error().text());
  // A null body, like an empty object, sets nothing.
  if (parsed->is_null()) *parsed = json::object();
  const json& doc = *parsed;
  if (!doc.is_object()) return Fail("body is not a JSON object");
  for (const BindField& f : fields) {
    // An exact match wins over one that differs in letter case.
    const json* member = nullptr;
    auto exact = doc.find(std::string(f.name));
    if (exact != doc.end()) {
      member = &*exact;
    } else {
      // Members are visited in sorted key order, so for the name "owner" a body with both "Owner"
      // and "OWNER" binds "OWNER".
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (EqualFold(it.key(), f.name)) {
          member = &it.value();
          break;
        }
      }
    }
    // An absent member keeps the field's present value; the required flag has no effect here.
    if (member == nullptr) continue;
    if (Result<void> r = Assign(*member, f.target, f.name); !r) return r;
  }
  return {};
}

Result<void> BindQueryValues(const Request& req, const std::vector<BindField>& fields) {
  for (const BindField& f : fields) {
    std::vector<std::string> values = req.QueryValues(f.name);
    if (values.empty()) {
      if (f.required) return Fail("missing key " + std::string(f.name));
      continue;
    }
    if (Result<void> r = AssignText(values, f.target, f.name); !r) return r;
  }
  return {};
}

bool BindJSON(Context& c, std::initializer_list<BindField> fields, uint64_t limit) {
  Result<std::string> body = c.req.ReadAll(limit);
  if (!body) {
    // Only an oversized body gets 413; other read failures get 400.
    c.AbortWithStatus(body.error().Is(BodyTooLarge) ? 413 : 400);
    return false;
  }
  if (!BindJSONText(*body, std::vector<BindField>(fields))) {
    c.AbortWithStatus(400);
    return false;
  }
  return true;
}

bool BindQuery(Context& c, std::initializer_list<BindField> fields) {
  if (!BindQueryValues(c.req, std::vector<BindField>(fields))) {
    c.AbortWithStatus(400);
    return false;
  }
  return true;
}

void JSONText(Context& c, int status, std::string json) {
  c.Data(status, "application/json; charset=utf-8", std::move(json));
}

}  // namespace orvane::http
