/*
 * Turns request bodies into values for the views and writes their JSON replies. ReadJSONBody and
 * BindFields answer a bad request themselves by aborting the chain, so a caller that gets nullopt
 * or false only has to return. MemberFold and UnsignedMember send nothing and leave the reaction
 * to the caller.
 */
#include "api/v1/view/params.h"

#include "http/urltext.h"

namespace orvane::api::view {

using json = nlohmann::json;

std::optional<json> ReadJSONBody(http::Context& c) {
  Result<std::string> body = c.req.ReadAll(http::kJSONBodyLimit);
  if (!body) {
    c.AbortWithStatus(body.error().Is(http::BodyTooLarge) ? 413 : 400);
    return std::nullopt;
  }
  Result<json> doc = http::ParseJSON(*body);
  if (doc && doc->is_null()) return json::object();  // sets nothing, like {}
  if (!doc || !doc->is_object()) {
    c.AbortWithStatus(400);
    return std::nullopt;
  }
  return std::move(*doc);
}

bool BindFields(http::Context& c, const json& body, const std::vector<http::BindField>& fields) {
  // The object goes back to text because the binder takes text; the caller keeps the parsed body
  // for members it must inspect by hand.
  if (!http::BindJSONText(body.dump(), fields)) {
    c.AbortWithStatus(400);
    return false;
  }
  return true;
}

const json* MemberFold(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const json* found = nullptr;
  if (auto exact = object.find(std::string(name)); exact != object.end()) {
    found = &*exact;
  } else {
    // Keys come in sorted order, so with both "Ids" and "IDS" present a search for "ids" finds
    // "IDS". An exact match that is null ends the search as well: no other spelling is tried.
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (http::EqualFold(it.key(), name)) {
        found = &it.value();
        break;
      }
    }
  }
  return (found == nullptr || found->is_null()) ? nullptr : found;
}

// ok is only ever cleared, so the caller must start it at true and may share it over several
// calls. 5 is returned; -1, 5.0 and "5" clear it.
std::optional<std::uint64_t> UnsignedMember(const json& object, std::string_view name, bool& ok) {
  const json* v = MemberFold(object, name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number_unsigned()) {
    // nlohmann stores non-negative literals as unsigned; anything else is a wrong type.
    ok = false;
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

std::vector<std::string> SplitWords(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last word sets start to size + 1, which ends the loop: for "a,b" end is 3 and start
  // becomes 4. An empty list makes one pass and its empty word is dropped.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view word = list.substr(start, end - start);
    if (!word.empty()) out.emplace_back(word);
    start = end + 1;
  }
  return out;
}

// Stored texts are valid UTF-8; replacing keeps a reply from failing should one slip through.
void ReplyJSON(http::Context& c, int status, const json& value) {
  http::JSONText(c, status, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void ReplyJSON(http::Context& c, int status, const nlohmann::ordered_json& value) {
  http::JSONText(c, status,
                 value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void ReplyCount(http::Context& c, std::int64_t n) { ReplyJSON(c, 200, json{{"Count", n}}); }

}  // namespace orvane::api::view
