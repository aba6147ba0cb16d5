/*
 * Maps content types and file names to a problem format and compression, and turns gzip or zstd
 * payloads into text and back. TextSource::Next takes its pieces either straight from the payload
 * or from a decoder that fills one shared buffer, then checks them against the size limit. Each
 * decoder keeps its own input position, so successive Fill calls go on where the last one stopped.
 * Decompress is a loop over Next, while Compress works in a single call.
 */
#include "zelvik/codec.h"

#include <zlib.h>
#include <zstd.h>

#include <memory>

namespace orvane::zelvik {

const ErrorKind ErrTooLarge{"decompressed data too large"};
const ErrorKind ErrDamaged{"damaged compressed data"};

// Decodes the whole payload into successive pieces of output.
class TextSource::Decoder {
 public:
  virtual ~Decoder() = default;
  // Fills up to `size` bytes of `out`; returns how many, 0 only at the end of the data.
  virtual Result<size_t> Fill(char* out, size_t size) = 0;
  virtual Result<void> Reset() = 0;
};

namespace {

// Serves both content types and file extensions, so "jtask" is accepted in either place. The match
// is exact, case included.
Result<ProblemFormat> FormatFromName(std::string_view name) {
  if (name == "mps") return ProblemFormat::kMps;
  if (name == "lp") return ProblemFormat::kLp;
  if (name == "json" || name == "jtask") return ProblemFormat::kJson;
  return Fail("Unsupported problem format '" + std::string(name) + "'");
}

// The length test comes first because the unsigned subtraction would wrap for a name shorter than
// the suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Unexpected<Error> Damaged(std::string text) { return Fail(ErrDamaged, std::move(text)); }

class GzipDecoder : public TextSource::Decoder {
 public:
  explicit GzipDecoder(std::string_view data) : data_(data) {
    // 15 + 32: accept both gzip and zlib headers.
    ready_ = inflateInit2(&zs_, 15 + 32) == Z_OK;
    Start();
  }
  ~GzipDecoder() override {
    if (ready_) inflateEnd(&zs_);
  }

  Result<void> Reset() override {
    if (!ready_ || inflateReset(&zs_) != Z_OK) return Damaged("gzip: cannot reset");
    Start();
    return {};
  }

  // Keeps calling inflate until the buffer is full or the data has ended, so a short count means
  // the end was reached. An empty member writes nothing but does not end the loop.
  Result<size_t> Fill(char* out, size_t size) override {
    if (!ready_) return Damaged("gzip: cannot initialise");
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(size);
    while (zs_.avail_out > 0 && !ended_) {
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Bytes left after a member are taken as the start of the next one. inflateReset leaves
        // next_in and avail_in alone, so decoding goes on at that byte; trailing bytes without a
        // valid header fail as damaged data.
        if (zs_.avail_in == 0) {
          ended_ = true;
        } else if (inflateReset(&zs_) != Z_OK) {  // another gzip member follows
          return Damaged("gzip: cannot reset");
        }
      } else if (rc == Z_OK) {
        // Room left in the buffer with no input left means that the member can't be finished. With
        // a full buffer nothing is decided yet: inflate may still hold text, and the next Fill
        // finds out.
        if (zs_.avail_in == 0 && zs_.avail_out != 0) return Damaged("gzip: truncated data");
      } else if (rc == Z_BUF_ERROR) {
        // No progress: the input ended inside a member.
        return Damaged("gzip: truncated data");
      } else {
        return Damaged(std::string("gzip: damaged data: ") +
                       (zs_.msg != nullptr ? zs_.msg : "error"));
      }
    }
    return size - zs_.avail_out;
  }

 private:
  // The cast is needed because zlib may declare next_in without const; inflate only reads through
  // it.
  void Start() {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data()));
    zs_.avail_in = static_cast<uInt>(data_.size());
    ended_ = false;
  }

  std::string_view data_;
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
};

class ZstdDecoder : public TextSource::Decoder {
 public:
  explicit ZstdDecoder(std::string_view data) : data_(data), ctx_(ZSTD_createDCtx()) { Start(); }
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  Result<void> Reset() override {
    if (ctx_ == nullptr || ZSTD_isError(ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only))) {
      return Damaged("zstd: cannot reset");
    }
    Start();
    return {};
  }

  Result<size_t> Fill(char* out, size_t size) override {
    if (ctx_ == nullptr) return Damaged("zstd: cannot initialise");
    // Without this test the loop below would not run at all, and an empty payload would pass as an
    // empty text.
    if (data_.empty()) return Damaged("zstd: empty input");
    ZSTD_outBuffer o{out, size, 0};
    // `pending_` is what the decoder still needs to finish its frame: 0 between frames.
    while (o.pos < o.size && !(in_.pos == in_.size && pending_ == 0)) {
      size_t in_before = in_.pos, out_before = o.pos;
      // The result stays above 0 while decoded text is still waiting for room, even when all input
      // has been taken. The loop condition therefore lets the next Fill drain it: a 100 KiB frame
      // read in 64 KiB pieces gives 65536 bytes, then 36864.
      pending_ = ZSTD_decompressStream(ctx_, &o, &in_);
      if (ZSTD_isError(pending_)) {
        return Damaged(std::string("zstd: damaged data: ") + ZSTD_getErrorName(pending_));
      }
      // All input is in and the decoder makes no progress with room to write: a cut frame.
      if (in_before == in_.size && in_.pos == in_before && o.pos == out_before && pending_ != 0) {
        return Damaged("zstd: truncated data");
      }
    }
    return o.pos;
  }

 private:
  void Start() {
    in_ = {data_.data(), data_.size(), 0};
    pending_ = 0;
  }

  std::string_view data_;
  ZSTD_DCtx* ctx_;
  ZSTD_inBuffer in_{};
  size_t pending_ = 0;
};

std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream. The buffer covers its worst case, so the single
  // Z_FINISH call can write everything, and total_out then gives the real length.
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
  // A failed compression gives an empty string.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace

Result<ContentType> ParseContentType(std::string_view ct) {
  constexpr std::string_view kPrefix = "application/x-zelvik-";
  if (ct.substr(0, kPrefix.size()) != kPrefix) {
    return Fail("Unsupported content type '" + std::string(ct) + "'");
  }
  std::string_view rest = ct.substr(kPrefix.size());
  ContentType result{ProblemFormat::kMps, Compression::kNone};
  // "application/x-zelvik-lp+gzip" leaves "lp+gzip" here, which splits into "lp" and "gzip".
  // Nothing after the plus sign counts as no compression.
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

Result<ContentType> ContentTypeFromFileName(std::string_view name) {
  ContentType result{ProblemFormat::kMps, Compression::kNone};
  // At most one compression suffix is removed before the last extension is read: "x.lp.gz" becomes
  // "x.lp" and gives "lp". "x.gz" becomes "x", which has no dot left, and fails.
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

TextSource::TextSource(std::string_view data, Compression compression, size_t max_size,
                       size_t piece_size)
    : data_(data), max_size_(max_size), piece_size_(piece_size) {
  switch (compression) {
    case Compression::kGzip:
      decoder_ = std::make_unique<GzipDecoder>(data);
      break;
    case Compression::kZstd:
      decoder_ = std::make_unique<ZstdDecoder>(data);
      break;
    case Compression::kNone:
      break;
  }
  if (decoder_ != nullptr) {
    // A buffer of size 0 would make Fill return 0, which Next's caller reads as the end of the
    // text.
    if (piece_size_ == 0) piece_size_ = kPieceSize;
    buffer_.resize(piece_size_);
  }
}

// Defined here because destroying the unique_ptr needs the complete Decoder type, which the header
// only declares.
TextSource::~TextSource() = default;

Result<std::string_view> TextSource::Next() {
  if (failed_) return Fail(*failed_);
  offset_ = produced_;
  std::string_view piece;
  if (decoder_ == nullptr) {
    // Once all data is handed out, substr at the end yields the empty piece that marks the end.
    // Ten bytes in pieces of four come as 4, 4, 2 and 0 bytes, at offsets 0, 4, 8 and 10.
    piece = data_.substr(produced_, piece_size_ == 0 ? std::string_view::npos : piece_size_);
  } else {
    auto n = decoder_->Fill(buffer_.data(), buffer_.size());
    if (!n) {
      failed_ = n.error();
      return Fail(n.error());
    }
    piece = std::string_view(buffer_.data(), *n);
  }
  // Subtracting can't wrap, since produced_ never passes max_size_, whereas adding could overflow
  // near SIZE_MAX. With a limit of 100 and 96 bytes produced, a piece of 4 passes and a piece of 5
  // fails.
  if (piece.size() > max_size_ - produced_) {
    failed_ = Error(ErrTooLarge,
                    "the problem expands to more than " + std::to_string(max_size_) + " bytes");
    return Fail(*failed_);
  }
  produced_ += piece.size();
  return piece;
}

void TextSource::Rewind() {
  produced_ = 0;
  offset_ = 0;
  failed_.reset();
  if (decoder_ == nullptr) return;
  // A failed reset is kept in failed_, so the next call of Next reports it.
  if (auto r = decoder_->Reset(); !r) failed_ = r.error();
}

Result<std::string> Decompress(std::string_view data, Compression compression, size_t max_size) {
  TextSource source(data, compression, max_size);
  std::string out;
  while (true) {
    auto piece = source.Next();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return out;
    // The piece must be copied before the next call, which may overwrite the buffer it points
    // into.
    out.append(*piece);
  }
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
