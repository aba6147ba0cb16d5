// Binding request parameters into records, for handler pairs that take the same values from a
// JSON body or from the query string.
//
//   struct ListParams { std::string Owner; int64_t First = 0; int64_t Count = 0; bool Asc; };
//   ListParams p;
//   if (!http::BindJSON(c, {{"Owner", &p.Owner}, {"First", &p.First}, {"Asc", &p.Asc}})) return;
//   if (!http::BindQuery(c, {{"owner", &p.Owner}, {"first", &p.First, true}})) return;
//
// JSON: the body must be one JSON object (or null, which sets nothing); each member is matched
// to a field by name without regard to letter case, unknown members are ignored, null leaves
// the field as it is. An empty
// body, a body that is not a JSON object (or nested too deep, see ParseJSON), or a member of
// the wrong type is answered 400; a body above the limit 413. Query: only the first value of a
// repeated key counts; a missing required key or a value that does not parse as the field's number
// or truth value is answered 400. On failure the binders stop the chain with that status and return
// false.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/http.h"

namespace orvane::http {

// Outside JSON nested deeper than this is refused while it is parsed, before a tree is built:
// copying, printing and comparing a tree take stack in proportion to its depth. No body the
// API reads comes near it.
inline constexpr int kJSONMaxDepth = 64;

// Parses outside JSON (a request body, say). Fails on text that is not JSON and on nesting
// deeper than kJSONMaxDepth; the error text says which. Every parse of outside JSON goes
// through here.
Result<nlohmann::json> ParseJSON(std::string_view text);

using FieldTarget = std::variant<std::string*, int64_t*, int32_t*, bool*, double*,
                                 std::vector<std::string>*, std::vector<int64_t>*>;

struct BindField {
  std::string_view name;
  FieldTarget target;
  bool required = false;  // query binding only
};

// The largest JSON body read by BindJSON unless told otherwise.
inline constexpr uint64_t kJSONBodyLimit = 1 << 20;

bool BindJSON(Context& c, std::initializer_list<BindField> fields, uint64_t limit = kJSONBodyLimit);
bool BindQuery(Context& c, std::initializer_list<BindField> fields);

// The pure halves, for tests and for other inputs. The error text says what was wrong.
Result<void> BindJSONText(std::string_view body, const std::vector<BindField>& fields);
Result<void> BindQueryValues(const Request& req, const std::vector<BindField>& fields);

// Truth values: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False".
std::optional<bool> ParseBool(std::string_view s);

// Replies with a JSON text body ("application/json; charset=utf-8").
void JSONText(Context& c, int status, std::string json);

}  // namespace orvane::http
