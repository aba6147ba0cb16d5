#include "msgio/basicstream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logging/serverlog.h"

namespace orvane::msgio {
namespace {

using namespace std::string_literals;

// The two ends of a real pipe; each end closes on its own.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    rd_ = fds[0];
    wr_ = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int rd() const { return rd_; }
  int wr() const { return wr_; }
  void CloseRead() { CloseFd(rd_); }
  void CloseWrite() { CloseFd(wr_); }
  void Put(std::string_view bytes) const {
    ASSERT_TRUE(FdSink(wr_).Write(bytes.data(), bytes.size()).has_value());
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int rd_, wr_;
};

// Records every Write call, so that tests see the frames exactly as they were sent.
class RecordingSink : public Sink {
 public:
  Result<void> Write(const void* data, size_t n) override {
    if (fail_after_ >= 0 && static_cast<int>(writes.size()) >= fail_after_) {
      return Fail("sink broken");
    }
    writes.emplace_back(static_cast<const char*>(data), n);
    return {};
  }
  // Every write after the first `count` fails.
  void FailAfter(int count) { fail_after_ = count; }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;

 private:
  int fail_after_ = -1;
};

// Captures the server log at the debug level while in scope.
class DebugLog {
 public:
  DebugLog() : fd_(memfd_create("log", 0)) {
    logging::SetOutput(fd_);
    logging::SetLogLevel(logging::LogLevelDebug);
  }
  ~DebugLog() {
    logging::SetOutput(STDERR_FILENO);
    logging::SetLogLevel(logging::LogLevelInfo);
    ::close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Hdr(bool last, size_t len) {
  return {static_cast<char>((last ? 0x80 : 0) | (len >> 8)), static_cast<char>(len & 0xFF)};
}

class MsgioTest : public ::testing::Test {
 protected:
  // A peer that vanished must fail a write, not kill the test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(MsgioTest, WriterFramesMessages) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> frames;  // each one write call, header included
  };
  const std::string big = Pattern(2 * kMaxFramePayload + 1);
  auto part = [&](size_t from, size_t n) { return big.substr(from, n); };
  const size_t full = kMaxFramePayload;
  const Case cases[] = {
      {"empty", 0, {"\x80\x00"s}},
      {"small", 4, {Hdr(true, 4) + part(0, 4)}},
      {"one full frame", full, {"\x7f\xff"s + part(0, full), "\x80\x00"s}},
      {"one byte more", full + 1, {"\x7f\xff"s + part(0, full), "\x80\x01"s + part(full, 1)}},
      {"two full frames",
       2 * full,
       {"\x7f\xff"s + part(0, full), "\x7f\xff"s + part(full, full), "\x80\x00"s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    BasicMessageStreamWriter w(sink);
    ASSERT_TRUE(w.NewMessage().has_value());
    // Written in uneven pieces: the frames must not depend on how the caller cuts the data.
    for (size_t off = 0; off < c.size;) {
      size_t n = std::min<size_t>(c.size - off, 1000 + off % 7);
      ASSERT_TRUE(w.Write(big.data() + off, n).has_value());
      off += n;
    }
    ASSERT_TRUE(w.EndMessage().has_value());
    EXPECT_EQ(w.state(), READY);
    EXPECT_EQ(sink.writes, c.frames);
  }
}

TEST_F(MsgioTest, WriterStates) {
  RecordingSink sink;
  BasicMessageStreamWriter w(sink);

  // No open message: refused, nothing sent, and the writer stays usable.
  Result<void> r = w.Write("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(StreamStateError));
  EXPECT_EQ(r.error().text(), "Stream state error");
  EXPECT_EQ(w.state(), READY);
  EXPECT_TRUE(w.EndMessage().has_value());
  EXPECT_TRUE(sink.writes.empty());

  // A new message while one is open ends the open one with a final frame first.
  ASSERT_TRUE(w.NewMessage().has_value());
  ASSERT_TRUE(w.Write("abc").has_value());
  ASSERT_TRUE(w.NewMessage().has_value());
  ASSERT_TRUE(w.Write("de").has_value());
  ASSERT_TRUE(w.EndMessage().has_value());
  EXPECT_EQ(sink.All(), Hdr(true, 3) + "abc" + Hdr(true, 2) + "de");
}

TEST_F(MsgioTest, WriterClosesForGoodOnSinkFailure) {
  struct Case {
    const char* name;
    size_t size;     // bytes the caller writes
    int good;        // sink writes that succeed before it breaks
    bool write_err;  // Write itself fails (else EndMessage does)
  };
  const Case cases[] = {
      {"final frame", 10, 0, false},
      {"first full frame", 40000, 0, true},
      {"second full frame", 70000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    sink.FailAfter(c.good);
    BasicMessageStreamWriter w(sink);
    ASSERT_TRUE(w.NewMessage().has_value());
    std::string data = Pattern(c.size);
    Result<void> r = w.Write(data);
    if (c.write_err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "sink broken");
    } else {
      ASSERT_TRUE(r.has_value());
      Result<void> e = w.EndMessage();
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().text(), "sink broken");
    }
    EXPECT_EQ(w.state(), CLOSED);
    // Every later operation reports the closed writer.
    Result<void> nm = w.NewMessage();
    ASSERT_FALSE(nm.has_value());
    EXPECT_TRUE(nm.error().Is(WriterClosed));
    Result<void> wr = w.Write("x");
    ASSERT_FALSE(wr.has_value());
    EXPECT_TRUE(wr.error().Is(WriterClosed));
    Result<void> em = w.EndMessage();
    ASSERT_FALSE(em.has_value());
    EXPECT_TRUE(em.error().Is(WriterClosed));
  }
}

TEST_F(MsgioTest, FdSinkReportsClosedPipe) {
  Pipe p;
  p.CloseRead();
  FdSink sink(p.wr());
  BasicMessageStreamWriter w(sink);
  ASSERT_TRUE(w.NewMessage().has_value());
  Result<void> e = w.EndMessage();
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().text().find("Broken pipe"), std::string::npos) << e.error().text();
  EXPECT_EQ(w.state(), CLOSED);
}

TEST_F(MsgioTest, StreamStateNames) {
  EXPECT_EQ(StreamStateName(READY), "READY");
  EXPECT_EQ(StreamStateName(MESSAGE), "MESSAGE");
  EXPECT_EQ(StreamStateName(CLOSED), "CLOSED");
  EXPECT_EQ(StreamStateName(static_cast<StreamState>(7)), "<?>");
}

// Writes the greeting and `wire` into a pipe, closes it, and reads every message back through a
// BasicMessageIO with reads of `chunk` bytes. Returns the messages; `failure` gets the error
// that ended the last one, if any.
std::vector<std::string> ReadAllMessages(const std::string& wire, size_t chunk,
                                         std::optional<Error>* failure = nullptr) {
  Pipe in, out;
  std::jthread feeder([&] {
    in.Put("ready" + wire);
    in.CloseWrite();
  });
  auto io = NewBasicMessageIO(in.rd(), out.wr());
  EXPECT_TRUE(io.has_value());
  std::vector<std::string> got;
  if (!io) return got;
  std::vector<char> buf(chunk);
  while (std::optional<MsgReader> m = (*io)->MsgChan().Receive()) {
    std::string msg;
    Result<size_t> r = 0;
    do {
      r = m->Read(buf.data(), buf.size());
      if (r) msg.append(buf.data(), *r);
    } while (r && *r > 0);
    got.push_back(msg);
    // After a failure the queue must close; the loop then ends by itself.
    if (!r && failure) *failure = r.error();
  }
  return got;
}

TEST_F(MsgioTest, ReaderTakesAnyFrameLayout) {
  const std::string a = Pattern(40000, 2);
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "\x80\x00"s, {""}},
      {"short frames and an empty one",
       Hdr(false, 3) + "abc" + Hdr(false, 0) + Hdr(true, 2) + "de",
       {"abcde"}},
      {"empty final frame after a short one", Hdr(false, 5) + "hello" + Hdr(true, 0), {"hello"}},
      {"three messages", Hdr(true, 1) + "x" + "\x80\x00"s + Hdr(true, 2) + "yz", {"x", "", "yz"}},
      {"full frame then rest",
       Hdr(false, kMaxFramePayload) + a.substr(0, kMaxFramePayload) +
           Hdr(true, 40000 - kMaxFramePayload) + a.substr(kMaxFramePayload),
       {a}},
      {"no messages", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
      std::optional<Error> failure;
      EXPECT_EQ(ReadAllMessages(c.wire, chunk, &failure), c.want) << "chunk " << chunk;
      EXPECT_FALSE(failure.has_value()) << failure->text();
    }
  }
}

// The channel reads whatever kind of descriptor the solver's output is.
TEST_F(MsgioTest, ChannelReadsAnyKindOfInput) {
  const std::string wire =
      "ready" + Hdr(true, 3) + "abc" + "\x80\x00"s + Hdr(false, 1) + "d" + Hdr(true, 1) + "e";
  // Each returns a descriptor holding `wire` and then the end of the input.
  struct Case {
    const char* name;
    int (*make)(const std::string& bytes);
  };
  const Case cases[] = {
      {"pipe",
       [](const std::string& bytes) {
         Pipe p;
         p.Put(bytes);
         int fd = ::dup(p.rd());
         return fd;
       }},
      {"socket",
       [](const std::string& bytes) {
         int sv[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
         if (!FdSink(sv[1]).Write(bytes.data(), bytes.size())) return -1;
         ::close(sv[1]);
         return sv[0];
       }},
      {"file",
       [](const std::string& bytes) {
         int fd = memfd_create("input", MFD_CLOEXEC);
         if (fd < 0 || !FdSink(fd).Write(bytes.data(), bytes.size())) return -1;
         ::lseek(fd, 0, SEEK_SET);
         return fd;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.make(wire);
    ASSERT_GE(fd, 0);
    Pipe out;
    {
      auto io = NewBasicMessageIO(fd, out.wr());
      ASSERT_TRUE(io.has_value());
      std::vector<std::string> got;
      while (std::optional<MsgReader> m = (*io)->MsgChan().Receive()) {
        Result<std::string> msg = m->ReadAll();
        ASSERT_TRUE(msg.has_value()) << msg.error().text();
        got.push_back(*msg);
      }
      std::vector<std::string> want = {"abc", "", "de"};
      EXPECT_EQ(got, want);
    }
    ::close(fd);
  }
}

TEST_F(MsgioTest, WriterToReaderAtFrameBoundaries) {
  for (size_t size : {size_t{0}, kMaxFramePayload, kMaxFramePayload + 1, 2 * kMaxFramePayload}) {
    SCOPED_TRACE(size);
    RecordingSink sink;
    BasicMessageStreamWriter w(sink);
    const std::string msg = Pattern(size);
    ASSERT_TRUE(w.NewMessage().has_value());
    ASSERT_TRUE(w.Write(msg).has_value());
    ASSERT_TRUE(w.EndMessage().has_value());
    ASSERT_TRUE(w.NewMessage().has_value());
    ASSERT_TRUE(w.Write("next").has_value());
    ASSERT_TRUE(w.EndMessage().has_value());
    std::vector<std::string> want = {msg, "next"};
    EXPECT_EQ(ReadAllMessages(sink.All(), 65536), want);
  }
}

TEST_F(MsgioTest, ReadPastEndOfMessage) {
  Pipe in, out;
  in.Put("ready" + Hdr(true, 4) + "abcd" + Hdr(true, 3) + "efg");
  in.CloseWrite();
  auto io = NewBasicMessageIO(in.rd(), out.wr());
  ASSERT_TRUE(io.has_value());
  std::optional<MsgReader> m = (*io)->MsgChan().Receive();
  ASSERT_TRUE(m.has_value());
  char buf[10];
  Result<size_t> r = m->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Further reads do not touch the input: the next message is still whole.
  for (int i = 0; i < 2; ++i) {
    r = m->Read(buf, sizeof buf);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
  }
  m = (*io)->MsgChan().Receive();
  ASSERT_TRUE(m.has_value());
  Result<std::string> rest = m->ReadAll();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "efg");
  EXPECT_FALSE((*io)->MsgChan().Receive().has_value());
  EXPECT_FALSE((*io)->MsgChan().Receive().has_value());
}

// A message left half read is skipped by the next Receive, and its reader reads nothing more.
TEST_F(MsgioTest, ReceiveSkipsAnUnreadRest) {
  Pipe in, out;
  in.Put("ready" + Hdr(false, 3) + "abc" + Hdr(true, 2) + "de" + Hdr(true, 3) + "fgh");
  in.CloseWrite();
  auto io = NewBasicMessageIO(in.rd(), out.wr());
  ASSERT_TRUE(io.has_value());
  std::optional<MsgReader> first = (*io)->MsgChan().Receive();
  ASSERT_TRUE(first.has_value());
  char buf[2];
  ASSERT_EQ(first->Read(buf, sizeof buf).value_or(0), 2u);
  std::optional<MsgReader> second = (*io)->MsgChan().Receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->Read(buf, sizeof buf).value_or(9), 0u);
  Result<std::string> rest = second->ReadAll();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "fgh");
  EXPECT_FALSE((*io)->MsgChan().Receive().has_value());
}

TEST_F(MsgioTest, InputEndingInsideAMessage) {
  struct Case {
    const char* name;
    std::string wire;
    std::string got;  // bytes of the reads (of 3 bytes) before the one that meets the break
  };
  const Case cases[] = {
      {"inside a payload", Hdr(true, 10) + "abcd", "abc"},
      {"inside a later header", Hdr(false, 2) + "ab" + "\x80", ""},
      {"before a later header", Hdr(false, 2) + "ab", ""},
      {"inside the payload of a later frame", Hdr(false, 2) + "ab" + Hdr(true, 5) + "c", "abc"},
      {"after whole reads", Hdr(true, 10) + "abcdefg", "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> failure;
    std::vector<std::string> got = ReadAllMessages(Hdr(true, 2) + "ok" + c.wire, 3, &failure);
    // The cut-off message arrives, fails as cut off, and the queue closes after it.
    std::vector<std::string> want = {"ok", c.got};
    EXPECT_EQ(got, want);
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->Is(UnexpectedEnd)) << failure->text();
  }
}

TEST_F(MsgioTest, FailureIsReportedAgain) {
  Pipe in, out;
  in.Put("ready" + Hdr(true, 10) + "ab");
  in.CloseWrite();
  auto io = NewBasicMessageIO(in.rd(), out.wr());
  ASSERT_TRUE(io.has_value());
  std::optional<MsgReader> m = (*io)->MsgChan().Receive();
  ASSERT_TRUE(m.has_value());
  char buf[16];
  // The read that meets the break fails, and so does every later one: no read may look like
  // a clean end of the message.
  for (int i = 0; i < 2; ++i) {
    Result<size_t> r = m->Read(buf, sizeof buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(UnexpectedEnd));
  }
  EXPECT_FALSE((*io)->MsgChan().Receive().has_value());
}

TEST_F(MsgioTest, Greeting) {
  struct Case {
    const char* name;
    std::string sent;  // then the input ends
    bool ok;
    std::string log;  // expected in the debug log
  };
  const Case cases[] = {
      {"nothing", "", false, "Failed to read complete 'ready' from pipe: ''\n"},
      {"three bytes", "rea", false, "Failed to read complete 'ready' from pipe: 'rea'\n"},
      {"five bytes of any value", "xyzzy", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    in.Put(c.sent);
    in.CloseWrite();
    DebugLog log;
    auto io = NewBasicMessageIO(in.rd(), out.wr());
    ASSERT_EQ(io.has_value(), c.ok);
    if (c.ok) {
      EXPECT_FALSE((*io)->MsgChan().Receive().has_value());
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_TRUE(io.error().Is(EndOfData)) << io.error().text();
      EXPECT_TRUE(log.Text().ends_with(c.log)) << log.Text();
    }
  }
}

TEST_F(MsgioTest, GreetingReadError) {
  Pipe p;
  DebugLog log;
  // Reading the write end of a pipe fails: the error is passed on as it is.
  auto io = NewBasicMessageIO(p.wr(), p.wr());
  ASSERT_FALSE(io.has_value());
  EXPECT_FALSE(io.error().Is(EndOfData));
  EXPECT_NE(io.error().text().find("Bad file descriptor"), std::string::npos) << io.error().text();
  EXPECT_TRUE(log.Text().ends_with("Failed to read 'ready' from pipe\n")) << log.Text();
}

TEST_F(MsgioTest, ChannelWritesToSolver) {
  Pipe in, out;
  in.Put("ready");
  auto io = NewBasicMessageIO(in.rd(), out.wr());
  ASSERT_TRUE(io.has_value());
  ASSERT_TRUE((*io)->NewMessage().has_value());
  ASSERT_TRUE((*io)->Write("stop\n\n").has_value());
  ASSERT_TRUE((*io)->EndMessage().has_value());
  SyncMessageReader solver(out.rd());
  Result<bool> next = solver.Next();
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(*next);
  Result<std::string> msg = solver.ReadAll();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, "stop\n\n");
}

// Dropping the channel never waits for its input, wherever the consumer stopped reading; a
// failure hangs here.
TEST_F(MsgioTest, DroppingTheChannelStopsTheReader) {
  struct Case {
    const char* name;
    std::string wire;  // sent after the greeting; the pipe stays open
    size_t read;       // bytes the consumer reads before dropping the channel
  };
  const Case cases[] = {
      {"waiting for the first message", "", 0},
      {"inside a header", "\x80", 0},
      {"message not taken", Hdr(true, 4) + "abcd", 0},
      {"message half read", Hdr(true, 4) + "abcd", 2},
      {"waiting for the next message", Hdr(true, 4) + "abcd", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    in.Put("ready" + c.wire);
    auto io = NewBasicMessageIO(in.rd(), out.wr());
    ASSERT_TRUE(io.has_value());
    if (c.read > 0) {
      std::optional<MsgReader> m = (*io)->MsgChan().Receive();
      ASSERT_TRUE(m.has_value());
      char buf[16];
      EXPECT_EQ(m->Read(buf, c.read).value_or(0), c.read);
    }
    io->reset();
  }
}

TEST_F(MsgioTest, SyncReader) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> whole;  // the messages that arrive complete
    bool truncated;
  };
  const Case cases[] = {
      {"messages then a clean end",
       Hdr(true, 3) + "abc" + "\x80\x00"s + Hdr(false, 1) + "d" + Hdr(true, 1) + "e",
       {"abc", "", "de"},
       false},
      {"cut inside a payload", Hdr(true, 1) + "a" + Hdr(true, 5) + "bc", {"a"}, true},
      {"cut inside a later header", Hdr(true, 1) + "a" + Hdr(false, 1) + "b\x80", {"a"}, true},
      {"cut inside the first header", Hdr(true, 1) + "a" + "\x80", {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.Put(c.wire);
    p.CloseWrite();
    SyncMessageReader r(p.rd());
    std::vector<std::string> got;
    std::optional<Error> failure;
    while (!failure) {
      Result<bool> next = r.Next();
      if (!next) {
        failure = next.error();
        break;
      }
      if (!*next) break;
      Result<std::string> msg = r.ReadAll();
      if (msg) {
        got.push_back(*msg);
      } else {
        failure = msg.error();
      }
    }
    EXPECT_EQ(got, c.whole);
    ASSERT_EQ(failure.has_value(), c.truncated);
    if (failure) {
      EXPECT_TRUE(failure->Is(UnexpectedEnd)) << failure->text();
      // The failure sticks: the stream is not resumed in the middle of a frame.
      Result<bool> again = r.Next();
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(again.error().Is(UnexpectedEnd));
    }
  }
}

TEST_F(MsgioTest, SyncReaderSkipsUnreadRest) {
  Pipe p;
  p.Put(Hdr(false, 3) + "abc" + Hdr(true, 2) + "de" + Hdr(true, 2) + "fg");
  p.CloseWrite();
  SyncMessageReader r(p.rd());
  ASSERT_TRUE(*r.Next());
  char buf[2];
  EXPECT_EQ(r.Read(buf, 2).value_or(0), 2u);
  ASSERT_TRUE(*r.Next());
  EXPECT_EQ(*r.ReadAll(), "fg");
  EXPECT_FALSE(*r.Next());
}

// Random messages of random sizes, written through one end of a real pipe, arrive intact and in
// order at the other, whatever the sizes of the writes and reads.
TEST_F(MsgioTest, RandomMessagesArriveIntactAndInOrder) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 gen(seed);
  // Sizes cluster around the frame boundaries, where the faults would be.
  auto random_size = [&gen]() -> size_t {
    switch (gen() % 4) {
      case 0:
        return gen() % 64;
      case 1: {
        size_t k = 1 + gen() % 3;
        return k * kMaxFramePayload + (gen() % 5) - 2;
      }
      case 2:
        return gen() % (3 * kMaxFramePayload);
      default:
        return gen() % (1 << 20);
    }
  };
  std::vector<std::string> msgs;
  for (int i = 0; i < 60; ++i) msgs.push_back(Pattern(random_size(), gen()));

  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "channel" : "plain reader");
    Pipe to_reader, unused;
    std::jthread writer([&, wseed = gen()] {
      std::mt19937 wgen(wseed);
      FdSink sink(to_reader.wr());
      if (threaded) {
        ASSERT_TRUE(SendGreeting(sink).has_value());
      }
      BasicMessageStreamWriter w(sink);
      for (const auto& m : msgs) {
        ASSERT_TRUE(w.NewMessage().has_value());
        for (size_t off = 0; off < m.size();) {
          size_t n = std::min<size_t>(m.size() - off, 1 + wgen() % 100000);
          ASSERT_TRUE(w.Write(m.data() + off, n).has_value());
          off += n;
        }
        ASSERT_TRUE(w.EndMessage().has_value());
      }
      to_reader.CloseWrite();
    });

    std::vector<std::string> got;
    std::vector<char> buf(200000);
    auto read_message = [&](auto& reader) {
      std::string msg;
      Result<size_t> r = 0;
      do {
        r = reader.Read(buf.data(), 1 + gen() % buf.size());
        if (r) msg.append(buf.data(), *r);
      } while (r && *r > 0);
      EXPECT_TRUE(r.has_value()) << r.error().text();
      got.push_back(std::move(msg));
    };
    if (threaded) {
      auto io = NewBasicMessageIO(to_reader.rd(), unused.wr());
      ASSERT_TRUE(io.has_value());
      while (std::optional<MsgReader> m = (*io)->MsgChan().Receive()) read_message(*m);
    } else {
      SyncMessageReader r(to_reader.rd());
      while (true) {
        Result<bool> next = r.Next();
        ASSERT_TRUE(next.has_value()) << next.error().text();
        if (!*next) break;
        read_message(r);
      }
    }
    ASSERT_EQ(got.size(), msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
      ASSERT_EQ(got[i].size(), msgs[i].size()) << "message " << i;
      ASSERT_TRUE(got[i] == msgs[i]) << "message " << i;
    }
  }
}

}  // namespace
}  // namespace orvane::msgio
