// Problem content types and the gzip/zstd compression used on problems and solutions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
// The error of damaged or truncated compressed data.
extern const ErrorKind ErrDamaged;

// The decompressed text of a payload, a piece at a time, so that a reader holds what it has
// built and not the whole text. Plain data is handed out as it is, without a copy; compressed
// data is decoded into one buffer that every piece reuses. Any number of concatenated gzip
// members or zstd frames read as one text.
class TextSource {
 public:
  // The default piece size of compressed data.
  static constexpr size_t kPieceSize = 64 * 1024;

  // piece_size bounds the pieces (tests read with tiny ones); 0 means the whole payload when
  // plain and kPieceSize when compressed. The payload must outlive the source.
  TextSource(std::string_view data, Compression compression, size_t max_size = SIZE_MAX,
             size_t piece_size = 0);
  ~TextSource();
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  // The next piece of text, valid until the next call; empty at the end. Fails with
  // ErrDamaged on damaged or truncated data and with ErrTooLarge as soon as the text would
  // pass max_size bytes; once failed, it fails again.
  Result<std::string_view> Next();
  // Starts again from the first byte.
  void Rewind();
  // Where the last piece returned by Next starts in the text.
  size_t offset() const { return offset_; }

  class Decoder;  // gzip or zstd state

 private:
  std::string_view data_;
  size_t max_size_;
  size_t piece_size_;
  std::unique_ptr<Decoder> decoder_;  // null when plain
  std::string buffer_;
  size_t produced_ = 0;  // text handed out so far
  size_t offset_ = 0;
  std::optional<Error> failed_;
};

// The whole text of a payload at once, with the errors of TextSource. For small data (stored
// solutions); problems are read from a TextSource.
Result<std::string> Decompress(std::string_view data, Compression compression,
                               size_t max_size = SIZE_MAX);
std::string Compress(std::string_view data, Compression compression);

}  // namespace orvane::zelvik
