#include "msgio/basicstream.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ostream>
#include <system_error>
#include <thread>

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

// ReadFull that gives up when wake_fd becomes readable; used only while waiting for the next
// message, which may never come. A busy sender has usually written the header already: a read
// that does not block comes first, and poll() only when nothing is there yet.
const ErrorKind kStopped{"reader stopped"};
Result<size_t> ReadFullOrWake(int fd, int wake_fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  bool try_nowait = true;  // false where the kernel cannot read the fd without blocking
  while (got < n) {
    ssize_t m = -1;
    errno = EAGAIN;
    if (try_nowait) {
      iovec v = {buf + got, n - got};
      m = ::preadv2(fd, &v, 1, -1, RWF_NOWAIT);
      if (m < 0 && errno == EOPNOTSUPP) try_nowait = false;
    }
    if (m < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("poll", errno));
      }
      if (fds[1].revents != 0) return Fail(KindError(kStopped));
      m = ::read(fd, buf + got, n - got);
    }
    if (m < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (m == 0) break;
    got += static_cast<size_t>(m);
  }
  return got;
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

// ---- threaded reader ----

// The hand-off between the reader thread and the consumer happens once per message in each
// direction. On this kind of machine putting a thread to sleep and waking it costs 10-15 us each
// way, as much as reading a 64 KiB message, so two sleeps per message halved the throughput of
// a busy channel. Each side therefore spins before it sleeps. The reader thread waits for the
// token while the consumer reads the whole message, so a spin of a few microseconds would not
// cover it: the spin adapts to the recent waits instead, up to kMaxSpin. A channel whose
// messages follow each other closely then hands over without sleeping; one whose waits are long
// (a slow consumer, a silent solver) spins kMinSpin and sleeps on the word (a futex), so an idle
// channel costs no CPU.
namespace {

// Bits of the hand-off word.
constexpr uint32_t kToken = 1;         // the input is the reader thread's to read
constexpr uint32_t kMsgendClosed = 2;  // no token will come any more
constexpr uint32_t kMessageReady = 4;  // a message waits for the consumer
constexpr uint32_t kReadyClosed = 8;   // no message will come any more
constexpr uint32_t kStop = 16;         // the channel is going away

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Bounds of a spin; kMaxSpin covers the consumer's read of a 64 KiB message here.
constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(2);
constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(50);

// The hand-off word with its futex. std::atomic::wait is not used: it yields the CPU before it
// sleeps, and on a loaded machine a yield can cost a whole time slice.
class HandOffWord {
 public:
  explicit HandOffWord(uint32_t v) : word_(v) {}

  uint32_t Load() const { return word_.load(std::memory_order_acquire); }
  void Set(uint32_t bit) {
    word_.fetch_or(bit, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      ::syscall(SYS_futex, Addr(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
  }
  void Take(uint32_t bit) { word_.fetch_and(~bit, std::memory_order_acq_rel); }
  // Sleeps until the word has one of the bits of mask; returns the word.
  uint32_t Sleep(uint32_t mask) {
    while (true) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      uint32_t v = word_.load(std::memory_order_seq_cst);
      if ((v & mask) == 0) {
        ::syscall(SYS_futex, Addr(), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
      }
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      v = word_.load(std::memory_order_acquire);
      if ((v & mask) != 0) return v;
    }
  }

 private:
  uint32_t* Addr() { return reinterpret_cast<uint32_t*>(&word_); }
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

  std::atomic<uint32_t> word_;
  std::atomic<uint32_t> sleepers_{0};  // threads in Sleep; Set wakes them only if there are any
};

// One side's waits for the other. A wait that ended within kMaxSpin makes the next spin half as
// long again as that wait; a longer one (a slow peer, a silent solver, a peer that waited for a
// CPU) shrinks it to kMinSpin.
class Waiter {
 public:
  // Waits until `word` has one of the bits of `mask` and returns its value.
  uint32_t AwaitAny(HandOffWord& word, uint32_t mask) {
    using Clock = std::chrono::steady_clock;
    uint32_t v = word.Load();
    if ((v & mask) != 0) return v;
    const Clock::time_point start = Clock::now();
    for (unsigned i = 1; (v & mask) == 0; ++i) {
      Relax();
      v = word.Load();
      if (i % 32 == 0 && Clock::now() - start >= spin_) break;
    }
    if ((v & mask) == 0) v = word.Sleep(mask);
    const auto waited = Clock::now() - start;
    spin_ = waited <= kMaxSpin
                ? std::clamp<std::chrono::nanoseconds>(waited + waited / 2, kMinSpin, kMaxSpin)
                : kMinSpin;
    return v;
  }

 private:
  std::chrono::nanoseconds spin_ = kMinSpin;
};

}  // namespace

// The input cursor belongs to the reader thread from taking the token until it offers the
// message, and to the consumer from taking the message until it returns the token; the
// release/acquire order of the hand-off word orders their accesses.
struct BasicMessageStreamReader::State {
  detail::FrameCursor cur;
  utils::UniqueFd wake_fd;  // eventfd, readable once the reader must stop
  HandOffWord word{kToken};
  Waiter thread_waits;    // the reader thread's waits for the token
  Waiter consumer_waits;  // the consumer's waits for a message
  std::thread thread;     // last: stopped and joined before the rest goes

  ~State() {
    if (thread.joinable()) {
      word.Set(kStop);
      uint64_t one = 1;
      [[maybe_unused]] ssize_t m = ::write(wake_fd.get(), &one, sizeof one);
      thread.join();
    }
  }

  void Run() {
    while (true) {
      uint32_t v = thread_waits.AwaitAny(word, kToken | kMsgendClosed | kStop);
      if ((v & kToken) == 0 || (v & kStop) != 0) break;
      word.Take(kToken);
      uint8_t hdr[kFrameHeaderSize];
      Result<size_t> got = ReadFullOrWake(cur.fd, wake_fd.get(), hdr, sizeof hdr);
      if (!got || *got < sizeof hdr) {
        if (!got && !got.error().Is(kStopped)) {
          logging::Debugf("Message input failed between messages: %v", got.error());
        } else if (got && *got > 0) {
          logging::Debugf("Message input failed between messages: %v", KindError(UnexpectedEnd));
        }
        word.Set(kMsgendClosed);
        continue;
      }
      SetFrame(cur, hdr);
      word.Set(kMessageReady);
    }
    word.Set(kReadyClosed);
  }
};

BasicMessageStreamReader::BasicMessageStreamReader(std::unique_ptr<State> st)
    : st_(std::move(st)) {}
BasicMessageStreamReader::~BasicMessageStreamReader() = default;

Result<std::unique_ptr<BasicMessageStreamReader>> BasicMessageStreamReader::Start(int fd) {
  auto st = std::make_unique<State>();
  st->cur.fd = fd;
  st->wake_fd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!st->wake_fd) return Fail(ErrnoError("eventfd", errno));
  try {
    st->thread = std::thread([s = st.get()] { s->Run(); });
  } catch (const std::system_error& e) {
    return Fail(std::string("Failed to start the message reader: ") + e.what());
  }
  return std::unique_ptr<BasicMessageStreamReader>(new BasicMessageStreamReader(std::move(st)));
}

std::optional<MsgReader> BasicMessageStreamReader::Receive() {
  State& s = *st_;
  uint32_t v = s.consumer_waits.AwaitAny(s.word, kMessageReady | kReadyClosed);
  if ((v & kMessageReady) == 0) return std::nullopt;
  s.word.Take(kMessageReady);
  return MsgReader(this);
}

Result<size_t> BasicMessageStreamReader::ReadFromMessage(uint8_t* dst, size_t room, bool& ended) {
  Result<size_t> r = ReadBody(st_->cur, dst, room);
  ended = r && st_->cur.AtMessageEnd();
  if (!r) {
    st_->word.Set(kMsgendClosed);
  } else if (ended) {
    st_->word.Set(kToken);
  }
  return r;
}

Result<size_t> MsgReader::Read(void* buf, size_t n) {
  if (failed_) return Fail(*failed_);
  if (ended_) return 0;
  Result<size_t> r = r_->ReadFromMessage(static_cast<uint8_t*>(buf), n, ended_);
  if (!r) failed_ = r.error();
  return r;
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
  auto reader = BasicMessageStreamReader::Start(in);
  if (!reader) return Fail(reader.error());
  return std::unique_ptr<BasicMessageIO>(new BasicMessageIO(out, std::move(*reader)));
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
