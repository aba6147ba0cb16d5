// Problem content types and the gzip/zstd compression used on problems and solutions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace orvane::zelvik {

enum class ProblemFormat { kMps, kLp, kJson };
enum class Compression { kNone, kGzip, kZstd };

struct ContentType {
  ProblemFormat format;
  Compression compression;
};

// "application/x-zelvik-mps+gzip" and the like. Fails on types this solver cannot read.
Result<ContentType> ParseContentType(std::string_view content_type);
// "afiro.mps", "x.lp.gz", "p.jtask.zst", "p.json" ...
Result<ContentType> ContentTypeFromFileName(std::string_view file_name);

// The error of a decompression whose output would exceed its limit.
extern const ErrorKind ErrTooLarge;

// Both accept any number of concatenated members/frames and fail on damaged or truncated data.
// Decompress stops with ErrTooLarge as soon as the output would pass max_size bytes, so that a
// small bomb cannot expand to fill the memory.
Result<std::string> Decompress(std::string_view data, Compression compression,
                               size_t max_size = SIZE_MAX);
std::string Compress(std::string_view data, Compression compression);

}  // namespace orvane::zelvik
