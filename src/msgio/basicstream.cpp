#include "msgio/basicstream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <stop_token>
#include <system_error>
#include <thread>

#include "logging/serverlog.h"
#include "utils/mutex.h"

namespace orvane::msgio {

const ErrorKind EndOfData{"EOF"};
const ErrorKind UnexpectedEnd{"unexpected EOF"};
const ErrorKind StreamStateError{"Stream state error"};

namespace {

Error KindError(const ErrorKind& kind) { return Error(kind, kind.name); }

Error ErrnoError(const char* op, int err) {
  return Error(std::string(op) + ": " + std::generic_category().message(err));
}

// Inside a message the input may not end: a cut-off message must not look complete.
Error InsideMessage(const Error& e) { return e.Is(EndOfData) ? KindError(UnexpectedEnd) : e; }

// Reads until buf holds n bytes. A read of 0 bytes is the end of the input (EndOfData).
IoResult ReadFull(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t m = ::read(fd, buf + got, n - got);
    if (m < 0) {
      if (errno == EINTR) continue;
      return {got, ErrnoError("read", errno)};
    }
    if (m == 0) return {got, KindError(EndOfData)};
    got += static_cast<size_t>(m);
  }
  return {got, {}};
}

// ReadFull that gives up when wake_fd becomes readable; used only while waiting for the next
// message, which may never come.
const ErrorKind kStopped{"reader stopped"};
IoResult ReadFullOrWake(int fd, int wake_fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {got, ErrnoError("poll", errno)};
    }
    if (fds[1].revents != 0) return {got, KindError(kStopped)};
    ssize_t m = ::read(fd, buf + got, n - got);
    if (m < 0) {
      if (errno == EINTR) continue;
      return {got, ErrnoError("read", errno)};
    }
    if (m == 0) return {got, KindError(EndOfData)};
    got += static_cast<size_t>(m);
  }
  return {got, {}};
}

void SetFrame(detail::FrameCursor& c, const uint8_t hdr[2]) {
  c.last_frame = (hdr[0] & 0x80) != 0;
  c.frame_left = (static_cast<uint32_t>(hdr[0] & 0x7F) << 8) | hdr[1];
}

// Reads the current message's payload into dst, frame after frame, reading the headers of
// the frames after the first. EndOfData at the end of the message.
IoResult ReadBody(detail::FrameCursor& c, uint8_t* dst, size_t room) {
  size_t total = 0;
  while (room > 0) {
    if (c.frame_left > 0) {
      size_t k = std::min<size_t>(room, c.frame_left);
      IoResult r = ReadFull(c.fd, dst, k);
      total += r.n;
      if (r.err) return {total, InsideMessage(*r.err)};
      c.frame_left -= static_cast<uint32_t>(k);
      dst += k;
      room -= k;
      if (c.frame_left == 0 && c.last_frame) return {total, KindError(EndOfData)};
    } else {
      if (c.last_frame) return {total, KindError(EndOfData)};
      uint8_t hdr[kFrameHeaderSize];
      IoResult r = ReadFull(c.fd, hdr, sizeof hdr);
      if (r.err) return {total, InsideMessage(*r.err)};
      SetFrame(c, hdr);
    }
  }
  return {total, {}};
}

template <class Reader>
Result<std::string> ReadRest(Reader& r) {
  constexpr size_t kChunk = 8192;
  std::string out;
  while (true) {
    size_t old = out.size();
    out.resize(old + kChunk);
    IoResult res = r.Read(out.data() + old, kChunk);
    out.resize(old + res.n);
    if (res.eof()) return out;
    if (res.err) return Fail(*res.err);
  }
}

}  // namespace

// ---- sinks ----

Result<void> FdSink::Write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t m = ::write(fd_, p, n);
    if (m < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    p += m;
    n -= static_cast<size_t>(m);
  }
  return {};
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
      return Fail(KindError(EndOfData));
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
      if (state_ == CLOSED) return Fail(KindError(EndOfData));
      break;
    }
    case CLOSED:
      return Fail(KindError(EndOfData));
    default:
      state_ = CLOSED;
      return Fail(KindError(StreamStateError));
  }
  pos_ = kFrameHeaderSize;
  state_ = MESSAGE;
  return {};
}

IoResult BasicMessageStreamWriter::Write(const void* data, size_t n) {
  switch (state_) {
    case MESSAGE:
      break;
    case READY:
      return {0, KindError(StreamStateError)};
    case CLOSED:
      return {0, KindError(EndOfData)};
    default:
      state_ = CLOSED;
      return {0, KindError(StreamStateError)};
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t taken = 0;
  while (taken < n) {
    size_t k = std::min(n - taken, kWriterBufferSize - pos_);
    std::memcpy(buf_.get() + pos_, p + taken, k);
    pos_ += k;
    taken += k;
    if (pos_ == kWriterBufferSize) {
      Result<void> r = flush(false);
      if (!r) return {taken, r.error()};
    }
  }
  return {taken, {}};
}

Result<void> BasicMessageStreamWriter::EndMessage() { return flush(true); }

// ---- threaded reader ----

// The input cursor is not guarded by mu: it belongs to the reader thread from receiving the
// token until it offers the message, and to the consumer from taking the message until it
// returns the token. The hand-over through mu orders their accesses.
struct BasicMessageStreamReader::State {
  detail::FrameCursor cur;
  int wake_fd = -1;  // eventfd, readable once the reader must stop
  Mutex mu;
  CondVar cv{&mu};
  bool token GUARDED_BY(mu) = false;          // the input is the reader thread's to read
  bool msgend_closed GUARDED_BY(mu) = false;  // no token will come any more
  bool message_ready GUARDED_BY(mu) = false;  // a message waits for the consumer
  bool ready_closed GUARDED_BY(mu) = false;   // no message will come any more
  std::jthread thread;                        // last: stopped and joined before the rest goes

  ~State() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void PutToken() EXCLUDES(mu) {
    {
      MutexLock l(&mu);
      token = true;
    }
    cv.SignalAll();
  }

  void CloseMsgend() EXCLUDES(mu) {
    {
      MutexLock l(&mu);
      msgend_closed = true;
    }
    cv.SignalAll();
  }

  void Run(std::stop_token stop) EXCLUDES(mu) {
    std::stop_callback wake_up(stop, [this] {
      { MutexLock l(&mu); }  // a waiter is either asleep or will see the stop request
      cv.SignalAll();
      uint64_t one = 1;
      [[maybe_unused]] ssize_t m = ::write(wake_fd, &one, sizeof one);
    });
    while (true) {
      {
        MutexLock l(&mu);
        while (!token && !msgend_closed && !stop.stop_requested()) cv.Wait();
        if (!token || stop.stop_requested()) {
          ready_closed = true;
          break;
        }
        token = false;
      }
      uint8_t hdr[kFrameHeaderSize];
      IoResult r = ReadFullOrWake(cur.fd, wake_fd, hdr, sizeof hdr);
      if (r.err) {
        if (!r.err->Is(kStopped) && !(r.err->Is(EndOfData) && r.n == 0)) {
          logging::Debugf("Message input failed between messages: %v", *r.err);
        }
        CloseMsgend();
        continue;
      }
      SetFrame(cur, hdr);
      {
        MutexLock l(&mu);
        message_ready = true;
      }
      cv.SignalAll();
    }
    cv.SignalAll();
  }
};

BasicMessageStreamReader::BasicMessageStreamReader(std::unique_ptr<State> st)
    : st_(std::move(st)) {}
BasicMessageStreamReader::~BasicMessageStreamReader() = default;

Result<std::unique_ptr<BasicMessageStreamReader>> BasicMessageStreamReader::Start(int fd) {
  auto st = std::make_unique<State>();
  st->cur.fd = fd;
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (st->wake_fd < 0) return Fail(ErrnoError("eventfd", errno));
  {
    MutexLock l(&st->mu);
    st->token = true;
  }
  try {
    st->thread = std::jthread([s = st.get()](std::stop_token stop) { s->Run(stop); });
  } catch (const std::system_error& e) {
    return Fail(std::string("Failed to start the message reader: ") + e.what());
  }
  return std::unique_ptr<BasicMessageStreamReader>(new BasicMessageStreamReader(std::move(st)));
}

std::optional<MsgReader> BasicMessageStreamReader::Receive() {
  State& s = *st_;
  MutexLock l(&s.mu);
  while (!s.message_ready && !s.ready_closed) s.cv.Wait();
  if (!s.message_ready) return std::nullopt;
  s.message_ready = false;
  return MsgReader(this);
}

IoResult BasicMessageStreamReader::ReadFromMessage(uint8_t* dst, size_t room) {
  IoResult r = ReadBody(st_->cur, dst, room);
  if (r.eof()) {
    st_->PutToken();
  } else if (r.err) {
    st_->CloseMsgend();
  }
  return r;
}

IoResult MsgReader::Read(void* buf, size_t n) {
  if (eof_) return {0, end_};
  IoResult r = r_->ReadFromMessage(static_cast<uint8_t*>(buf), n);
  if (r.err) {
    eof_ = true;
    end_ = r.err;
  }
  return r;
}

Result<std::string> MsgReader::ReadAll() { return ReadRest(*this); }

// ---- channel ----

BasicMessageIO::BasicMessageIO(int out, std::unique_ptr<BasicMessageStreamReader> r)
    : sink_(out), w_(sink_), r_(std::move(r)) {}
BasicMessageIO::~BasicMessageIO() = default;

Result<std::unique_ptr<BasicMessageIO>> NewBasicMessageIO(int in, int out) {
  char greeting[5];
  ssize_t m;
  do {
    m = ::read(in, greeting, sizeof greeting);
  } while (m < 0 && errno == EINTR);
  if (m < 0) {
    Error e = ErrnoError("read", errno);
    logging::Debugf("Failed to read 'ready' from pipe");
    return Fail(e);
  }
  if (static_cast<size_t>(m) < sizeof greeting) {
    logging::Debugf("Failed to read complete 'ready' from pipe: '%s'",
                    std::string(greeting, static_cast<size_t>(m)));
    return Fail(KindError(EndOfData));
  }
  auto reader = BasicMessageStreamReader::Start(in);
  if (!reader) return Fail(reader.error());
  return std::unique_ptr<BasicMessageIO>(new BasicMessageIO(out, std::move(*reader)));
}

// ---- plain reader ----

Result<bool> SyncMessageReader::Next() {
  if (open_) {
    uint8_t scratch[4096];
    IoResult r;
    do {
      r = Read(scratch, sizeof scratch);
    } while (r.ok());
  }
  if (end_ && !end_->Is(EndOfData)) return Fail(*end_);
  uint8_t hdr[kFrameHeaderSize];
  IoResult r = ReadFull(cur_.fd, hdr, sizeof hdr);
  if (r.err) {
    if (r.err->Is(EndOfData) && r.n == 0) return false;
    end_ = InsideMessage(*r.err);
    return Fail(*end_);
  }
  SetFrame(cur_, hdr);
  open_ = true;
  end_.reset();
  return true;
}

IoResult SyncMessageReader::Read(void* buf, size_t n) {
  if (!open_) return {0, end_ ? *end_ : KindError(EndOfData)};
  IoResult r = ReadBody(cur_, static_cast<uint8_t*>(buf), n);
  if (r.err) {
    open_ = false;
    end_ = r.err;
  }
  return r;
}

Result<std::string> SyncMessageReader::ReadAll() { return ReadRest(*this); }

}  // namespace orvane::msgio
