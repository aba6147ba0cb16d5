/*
 * Maps content types and file names to a format plus a compression, and converts data between
 * plain and compressed form in memory. Both name parsers split off the compression part first and
 * hand the rest to FormatFromName. Decompress sends its output through Append, the one place where
 * the size limit is enforced; the gzip and zstd decoders do so after each buffer of at most 64
 * KiB. On failure the output gathered so far is dropped and only the error is returned.
 */
#include "zelvik/codec.h"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <memory>

namespace orvane::zelvik {

const ErrorKind ErrTooLarge{"decompressed data too large"};

namespace {

// Appends a piece of output unless that would pass the limit.
Result<void> Append(std::string& out, const char* data, size_t n, size_t max_size) {
  // out.size() stays at or below max_size, so the subtraction cannot wrap, whereas out.size() + n
  // could when max_size is SIZE_MAX. With a limit of 10 and 8 bytes held, a piece of 2 fits and
  // one of 3 fails with nothing appended.
  if (n > max_size - out.size()) {
    return Fail(ErrTooLarge,
                "the problem expands to more than " + std::to_string(max_size) + " bytes");
  }
  out.append(data, n);
  return {};
}

Result<ProblemFormat> FormatFromName(std::string_view name) {
  if (name == "mps") return ProblemFormat::kMps;
  if (name == "lp") return ProblemFormat::kLp;
  if (name == "json" || name == "jtask") return ProblemFormat::kJson;
  return Fail("Unsupported problem format '" + std::string(name) + "'");
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<std::string> Gunzip(std::string_view data, size_t max_size) {
  z_stream zs{};
  // 15 + 32: accept both gzip and zlib headers.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return Fail("gzip: cannot initialise");
  // From here on each return, early or not, frees the inflate state.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  std::string out;
  std::array<char, 64 * 1024> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = buf.size();
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (auto r = Append(out, buf.data(), buf.size() - zs.avail_out, max_size); !r) {
      return Fail(r.error());
    }
    if (rc == Z_STREAM_END) {
      // Input left after the end of a stream has to start a new member. The reset keeps next_in
      // and avail_in, so decoding goes on from there.
      if (zs.avail_in == 0) break;
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) return Fail("gzip: cannot reset");
    } else if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_in > 0)) {
      // With the input used up and room left in the buffer, the decoder is waiting for bytes that
      // do not exist. A full buffer proves nothing, as more output may be pending, so the loop
      // goes round again.
      if (zs.avail_in == 0 && zs.avail_out != 0) return Fail("gzip: truncated data");
    } else if (rc == Z_BUF_ERROR) {
      // Empty data ends here too, since the first inflate call can make no progress.
      return Fail("gzip: truncated data");
    } else {
      return Fail(std::string("gzip: damaged data: ") + (zs.msg != nullptr ? zs.msg : "error"));
    }
  }
  return out;
}

Result<std::string> Unzstd(std::string_view data, size_t max_size) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return Fail("zstd: cannot initialise");
  std::string out;
  std::array<char, 64 * 1024> buf;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Holds the decoder's latest answer: 0 once a frame is decoded and flushed, otherwise more is to
  // come. Frames that follow one another need no reset, unlike gzip members.
  size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) {
      return Fail(std::string("zstd: damaged data: ") + ZSTD_getErrorName(last));
    }
    if (auto r = Append(out, buf.data(), o.pos, max_size); !r) return Fail(r.error());
  }
  // Flush what the decoder still holds once all input is consumed.
  while (last != 0) {
    // All input is consumed but the frame is unfinished. Pending output arrives in buffer-sized
    // pieces, and a round that yields none means the frame was cut short.
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) {
      return Fail(std::string("zstd: damaged data: ") + ZSTD_getErrorName(last));
    }
    if (o.pos == 0 && last != 0) return Fail("zstd: truncated data");
    if (auto r = Append(out, buf.data(), o.pos, max_size); !r) return Fail(r.error());
  }
  if (data.empty()) return Fail("zstd: empty input");
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case for a single Z_FINISH call, so no loop is needed; total_out
  // then gives the real length.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Zstd(std::string_view data) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  // The checksum lets readers tell a damaged file from a valid one.
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), data.data(), data.size());
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace

// Matching is exact and case-sensitive. "application/x-zelvik-mps+gzip" splits at the plus into
// mps and gzip; without a plus, or with nothing after it, the data is taken as uncompressed.
Result<ContentType> ParseContentType(std::string_view ct) {
  constexpr std::string_view kPrefix = "application/x-zelvik-";
  if (ct.substr(0, kPrefix.size()) != kPrefix) {
    return Fail("Unsupported content type '" + std::string(ct) + "'");
  }
  std::string_view rest = ct.substr(kPrefix.size());
  ContentType result{ProblemFormat::kMps, Compression::kNone};
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view comp = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (comp == "gzip") {
      result.compression = Compression::kGzip;
    } else if (comp == "zstd") {
      result.compression = Compression::kZstd;
    } else if (!comp.empty()) {
      return Fail("Unsupported compression '" + std::string(comp) + "'");
    }
  }
  auto format = FormatFromName(rest);
  if (!format) return Fail(format.error());
  result.format = *format;
  return result;
}

// For "p.jtask.zst" the .zst goes first, then the text after the last remaining dot, jtask, names
// the format. "mps.gz" fails, since no dot is left after stripping.
Result<ContentType> ContentTypeFromFileName(std::string_view name) {
  ContentType result{ProblemFormat::kMps, Compression::kNone};
  if (EndsWith(name, ".gz")) {
    result.compression = Compression::kGzip;
    name.remove_suffix(3);
  } else if (EndsWith(name, ".zst")) {
    result.compression = Compression::kZstd;
    name.remove_suffix(4);
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return Fail("Cannot tell the problem format from the name");
  auto format = FormatFromName(name.substr(dot + 1));
  if (!format) return Fail(format.error());
  result.format = *format;
  return result;
}

Result<std::string> Decompress(std::string_view data, Compression compression, size_t max_size) {
  switch (compression) {
    case Compression::kGzip:
      return Gunzip(data, max_size);
    case Compression::kZstd:
      return Unzstd(data, max_size);
    case Compression::kNone:
      break;
  }
  // Uncompressed data is held to the same limit.
  std::string out;
  if (auto r = Append(out, data.data(), data.size(), max_size); !r) return Fail(r.error());
  return out;
}

std::string Compress(std::string_view data, Compression compression) {
  switch (compression) {
    case Compression::kGzip:
      return Gzip(data);
    case Compression::kZstd:
      return Zstd(data);
    case Compression::kNone:
      break;
  }
  return std::string(data);
}

}  // namespace orvane::zelvik
