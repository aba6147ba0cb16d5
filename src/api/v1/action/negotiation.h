// Reading the Accept header and the streaming headers of the solver routes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::api::action {

// The media types of all Accept values, highest weight first (stable among equal weights).
// An entry with a ";" parameter other than a "q=" weight weighs 0; empty pieces stay.
std::vector<std::string> accepts_list(const std::vector<std::string>& values);

// The first entry that names a solution format (text/plain, or application/ json,
// x-zelvik-b, x-zelvik-json, x-zelvik-task, x-zelvik-jtask with an optional +gzip/+zstd),
// exactly as written; otherwise dflt.
std::string selectFormat(const std::vector<std::string>& list, std::string_view dflt);

// The strict reading used by the version view: the first Accept value only, malformed pieces
// dropped, single-precision weights.
std::vector<std::string> GetAccept(std::string_view first_accept_value);

inline constexpr const char* kDefaultSolutionFormat = "application/x-zelvik-task";
inline constexpr const char* kMultiplexFormat = "application/x-zelvik-multiplex";

// The callback flags of a streaming solve from all values of X-Zelvik-Stream,
// X-Zelvik-Callback and X-Zelvik-Warning-Callback (each value taken whole, any case).
int CallbackFlagsFromHeaders(const std::vector<std::string>& stream,
                             const std::vector<std::string>& callback,
                             const std::vector<std::string>& warning);

}  // namespace orvane::api::action
