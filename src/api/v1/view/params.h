// Request-parameter helpers shared by the management views: JSON members that the generic
// binder cannot type (lists of mixed values, nested objects), permission words, and replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/bind.h"
#include "http/http.h"

namespace orvane::api::view {

// The request body as one JSON object (a JSON null reads as {}). A body that cannot be read, is not
// JSON (or nested too deep, see http::ParseJSON) or is not an object stops the chain with 400 (413
// beyond the JSON body limit); nullopt then.
std::optional<nlohmann::json> ReadJSONBody(http::Context& c);

// Binds the typed fields from an already read body; a member of the wrong type stops the
// chain with 400 and gives false.
bool BindFields(http::Context& c, const nlohmann::json& body,
                const std::vector<http::BindField>& fields);

// The member whose name matches without regard to letter case (an exact match first);
// nullptr when there is none or it is null.
const nlohmann::json* MemberFold(const nlohmann::json& object, std::string_view name);

// A JSON member holding an unsigned number: nullopt for a missing or null member, false in
// `ok` for one of another type or a negative value.
std::optional<std::uint64_t> UnsignedMember(const nlohmann::json& object, std::string_view name,
                                            bool& ok);

// "a,b,,c" -> {"a", "b", "c"}. Words are taken as they stand: " b" is no permission word.
std::vector<std::string> SplitWords(std::string_view list);

// Replies with a JSON value ("application/json; charset=utf-8").
void ReplyJSON(http::Context& c, int status, const nlohmann::json& value);
void ReplyJSON(http::Context& c, int status, const nlohmann::ordered_json& value);

// {"Count": n}
void ReplyCount(http::Context& c, std::int64_t n);

}  // namespace orvane::api::view
