#include "msgio/basicstream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "logging/serverlog.h"
#include "utils/fd.h"

namespace orvane::msgio {

const ErrorKind EndOfData{"EOF"};
const ErrorKind UnexpectedEnd{"unexpected EOF"};
const ErrorKind StreamStateError{"Stream state error"};
const ErrorKind WriterClosed{"The output failed earlier"};

namespace {

Error KindError(const ErrorKind& kind) { return Error(kind, kind.name); }

using utils::ErrnoError;
using utils::ReadFull;

// ReadFull inside a message, where the input may not end: a cut-off message must not look
// complete.
Result<void> ReadInside(int fd, uint8_t* buf, size_t n) {
  Result<size_t> got = ReadFull(fd, buf, n);
  if (!got) return Fail(got.error());
  if (*got < n) return Fail(KindError(UnexpectedEnd));
  return {};
}

void SetFrame(detail::FrameCursor& c, const uint8_t hdr[2]) {
  c.last_frame = (hdr[0] & 0x80) != 0;
  c.frame_left = (static_cast<uint32_t>(hdr[0] & 0x7F) << 8) | hdr[1];
}

// Reads the current message's payload into dst, frame after frame, reading the headers of
// the frames after the first; stops at the message's end (c.AtMessageEnd()) or when dst is
// full. Returns the bytes read. A failure loses the bytes of this call: a message that broke
// off is unusable, and a reader must not act on a piece of it that happened to arrive.
Result<size_t> ReadBody(detail::FrameCursor& c, uint8_t* dst, size_t room) {
  size_t total = 0;
  while (room > 0 && !c.AtMessageEnd()) {
    if (c.frame_left > 0) {
      size_t k = std::min<size_t>(room, c.frame_left);
      if (auto r = ReadInside(c.fd, dst, k); !r) return Fail(r.error());
      total += k;
      c.frame_left -= static_cast<uint32_t>(k);
      dst += k;
      room -= k;
    } else {
      uint8_t hdr[kFrameHeaderSize];
      if (auto r = ReadInside(c.fd, hdr, sizeof hdr); !r) return Fail(r.error());
      SetFrame(c, hdr);
    }
  }
  return total;
}

Result<std::string> ReadRest(Source& r) {
  constexpr size_t kChunk = 8192;
  std::string out;
  while (true) {
    size_t old = out.size();
    out.resize(old + kChunk);
    Result<size_t> got = r.Read(out.data() + old, kChunk);
    if (!got) return Fail(got.error());
    out.resize(old + *got);
    if (*got == 0) return out;
  }
}

}  // namespace

// ---- sinks ----

Result<void> FdSink::Write(const void* data, size_t n) {
  return utils::WriteAll(fd_, {static_cast<const char*>(data), n});
}

Result<void> SendGreeting(Sink& out) { return out.Write("ready", 5); }

std::string_view StreamStateName(StreamState s) {
  switch (s) {
    case READY:
      return "READY";
    case MESSAGE:
      return "MESSAGE";
    case CLOSED:
      return "CLOSED";
  }
  return "<?>";
}

std::ostream& operator<<(std::ostream& os, StreamState s) { return os << StreamStateName(s); }

// ---- writer ----

BasicMessageStreamWriter::BasicMessageStreamWriter(Sink& s)
    : s_(&s), buf_(new uint8_t[kWriterBufferSize]) {}
BasicMessageStreamWriter::BasicMessageStreamWriter(BasicMessageStreamWriter&&) noexcept = default;
BasicMessageStreamWriter::~BasicMessageStreamWriter() = default;

Result<void> BasicMessageStreamWriter::flush(bool final) {
  switch (state_) {
    case CLOSED:
      return Fail(KindError(WriterClosed));
    case READY:
      return {};
    case MESSAGE:
      break;
  }
  if (pos_ == kFrameHeaderSize && !final) return {};
  size_t len = pos_ - kFrameHeaderSize;
  buf_[0] = static_cast<uint8_t>((len >> 8) & 0x7F);
  buf_[1] = static_cast<uint8_t>(len & 0xFF);
  if (final) {
    buf_[0] |= 0x80;
    state_ = READY;
  }
  Result<void> r = s_->Write(buf_.get(), pos_);
  if (!r) state_ = CLOSED;
  pos_ = kFrameHeaderSize;
  return r;
}

Result<void> BasicMessageStreamWriter::NewMessage() {
  switch (state_) {
    case READY:
      break;
    case MESSAGE: {
      Result<void> r = flush(true);
      if (!r) return r;
      if (state_ == CLOSED) return Fail(KindError(WriterClosed));
      break;
    }
    case CLOSED:
      return Fail(KindError(WriterClosed));
    default:
      state_ = CLOSED;
      return Fail(KindError(StreamStateError));
  }
  pos_ = kFrameHeaderSize;
  state_ = MESSAGE;
  return {};
}

Result<void> BasicMessageStreamWriter::Write(const void* data, size_t n) {
  switch (state_) {
    case MESSAGE:
      break;
    case READY:
      return Fail(KindError(StreamStateError));
    case CLOSED:
      return Fail(KindError(WriterClosed));
    default:
      state_ = CLOSED;
      return Fail(KindError(StreamStateError));
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t taken = 0;
  while (taken < n) {
    size_t k = std::min(n - taken, kWriterBufferSize - pos_);
    std::memcpy(buf_.get() + pos_, p + taken, k);
    pos_ += k;
    taken += k;
    if (pos_ == kWriterBufferSize) {
      if (Result<void> r = flush(false); !r) return r;
    }
  }
  return {};
}

Result<void> BasicMessageStreamWriter::EndMessage() { return flush(true); }

// ---- channel reader ----

// The consumer reads the input itself: the server's consumer blocks for each message anyway,
// and a solver that is killed ends a read by closing its output, so a thread reading ahead
// would only add a thread per channel and a hand-off between threads per message.

std::optional<MsgReader> BasicMessageStreamReader::Receive() {
  if (closed_) return std::nullopt;
  // A rest that the consumer left unread is skipped, so that no message starts in the middle
  // of another; a failure inside it ends the input like one between messages.
  Result<bool> next = in_.Next();
  if (!next || !*next) {
    if (!next && !message_failed_) {
      logging::Debugf("Message input failed between messages: %v", next.error());
    }
    closed_ = true;
    return std::nullopt;
  }
  ++serial_;
  return MsgReader(this, serial_);
}

Result<size_t> BasicMessageStreamReader::ReadFromMessage(std::uint64_t serial, uint8_t* dst,
                                                         size_t room) {
  // An earlier message's reader sees its message as ended: its bytes are gone.
  if (serial != serial_) return 0;
  Result<size_t> r = in_.Read(dst, room);
  if (!r) message_failed_ = true;
  return r;
}

Result<size_t> MsgReader::Read(void* buf, size_t n) {
  return r_->ReadFromMessage(serial_, static_cast<uint8_t*>(buf), n);
}

Result<std::string> MsgReader::ReadAll() { return ReadRest(*this); }

// ---- channel ----

BasicMessageIO::BasicMessageIO(int out, std::unique_ptr<BasicMessageStreamReader> r)
    : sink_(out), w_(sink_), r_(std::move(r)) {}
BasicMessageIO::~BasicMessageIO() = default;

Result<std::unique_ptr<BasicMessageIO>> NewBasicMessageIO(int in, int out) {
  char greeting[5];
  Result<size_t> m = utils::ReadSome(in, greeting, sizeof greeting);
  if (!m) {
    logging::Debugf("Failed to read 'ready' from pipe");
    return Fail(m.error());
  }
  if (*m < sizeof greeting) {
    logging::Debugf("Failed to read complete 'ready' from pipe: '%s'", std::string(greeting, *m));
    return Fail(KindError(EndOfData));
  }
  return std::unique_ptr<BasicMessageIO>(
      new BasicMessageIO(out, std::make_unique<BasicMessageStreamReader>(in)));
}

// ---- plain reader ----

Result<bool> SyncMessageReader::Next() {
  if (open_) {
    uint8_t scratch[4096];
    Result<size_t> r = 0;
    do {
      r = Read(scratch, sizeof scratch);
    } while (r && *r > 0);
  }
  if (failed_) return Fail(*failed_);
  uint8_t hdr[kFrameHeaderSize];
  Result<size_t> got = ReadFull(cur_.fd, hdr, sizeof hdr);
  if (!got) {
    failed_ = got.error();
    return Fail(*failed_);
  }
  if (*got == 0) return false;
  if (*got < sizeof hdr) {
    failed_ = KindError(UnexpectedEnd);
    return Fail(*failed_);
  }
  SetFrame(cur_, hdr);
  open_ = true;
  return true;
}

Result<size_t> SyncMessageReader::Read(void* buf, size_t n) {
  if (failed_) return Fail(*failed_);
  if (!open_) return 0;
  Result<size_t> r = ReadBody(cur_, static_cast<uint8_t*>(buf), n);
  if (!r) {
    open_ = false;
    failed_ = r.error();
  } else if (cur_.AtMessageEnd()) {
    open_ = false;
  }
  return r;
}

Result<std::string> SyncMessageReader::ReadAll() { return ReadRest(*this); }

}  // namespace orvane::msgio
