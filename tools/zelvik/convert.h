// The conversions resform offers: a stored solution to text, JSON or binary output forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"
#include "zelvik/check.h"
#include "zelvik/codec.h"

namespace orvane::zelvik {

enum class OutputKind { kText, kJson, kTask, kBinary };

struct OutputForm {
  OutputKind kind;
  Compression compression;
};

// "-.txt", "-.jtask", "-.task", "-.b", the last three optionally with ".gz" or ".zst".
Result<OutputForm> ParseOutputName(std::string_view name);

// The stored solution (zstd-compressed binary record) in the requested form, with its check in
// the text and JSON forms when there is one (the binary forms have no place for it). Fails on
// damaged input; nothing partial is returned.
Result<std::string> ConvertStored(std::string_view stored, const OutputForm& form,
                                  const std::optional<SolutionCheck>& check = {});

}  // namespace orvane::zelvik
