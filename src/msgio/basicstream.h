// Framed messages over a pair of byte streams: the channel between the server and a solver
// process, and the framing of the streamed solve reply.
//
// Wire format (both directions): the solver first writes the five bytes "ready", unframed.
// Then every message is one or more frames; a frame is a 2-byte header and its payload. Bit 7
// of header byte 0 marks the message's last frame; the other 15 bits are the payload length,
// big-endian, 0..32767. Our writer sends full 32767-byte frames and one final frame with the
// rest (0x80 0x00 when the rest is empty); the readers accept frames of any length.
//
// Server side (owns the solver's pipes; the channel never closes them):
//
//   auto io = msgio::NewBasicMessageIO(solver_stdout_fd, solver_stdin_fd);  // reads "ready"
//   if (!io) ...;                          // no or short greeting: io.error()
//   (*io)->NewMessage(); (*io)->Write("data\n..."); (*io)->EndMessage();
//   while (std::optional<msgio::MsgReader> m = (*io)->MsgChan().Receive()) {
//     // Reads on this thread; a rest left unread is skipped by the next Receive.
//     Result<size_t> n = m->Read(buf, sizeof buf);  // *n bytes; 0 at the end
//   }
//   // nullopt: the solver's output ended or failed. A message cut off by the end of the
//   // input fails with UnexpectedEnd, never with a clean end. Reads block until the solver
//   // writes or its output ends: to end a read of a silent solver, kill the solver.
//
// A write to a solver that has gone raises SIGPIPE: the process must ignore that signal so that
// the write fails with an error instead.
//
// Writes to one channel must be serialised by the caller; reading and writing may run on
// different threads at the same time. The writer also frames any other output, such as an
// HTTP reply, through a Sink:
//
//   MySink sink(...);                       // implements msgio::Sink
//   msgio::BasicMessageStreamWriter w(sink);
//   w.NewMessage(); w.Write("log\n\n"); w.Write(text); w.EndMessage();
//
// Solver side (its stdin carries the server's messages, its stdout its own):
//
//   msgio::FdSink out(1);
//   msgio::SendGreeting(out);                 // "ready", before any frame
//   msgio::BasicMessageStreamWriter w(out);   // as above
//   msgio::SyncMessageReader in(0);
//   for (Result<bool> next = in.Next(); next && *next; next = in.Next()) {
//     Result<size_t> got = in.Read(buf, n);   // until 0; Next() skips an unread rest
//   }                                         // false: input ended; error: it broke off
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace orvane::msgio {

// The input ended before the whole greeting came.
extern const ErrorKind EndOfData;
// The input ended inside a message (in a frame header or a payload): the message is cut off.
extern const ErrorKind UnexpectedEnd;
// Writing to a writer whose output failed earlier.
extern const ErrorKind WriterClosed;
// Writing with no open message. Text: "Stream state error".
extern const ErrorKind StreamStateError;

// Size of one frame header, the largest payload of one frame, and a writer's buffer.
inline constexpr size_t kFrameHeaderSize = 2;
inline constexpr size_t kMaxFramePayload = 32767;
inline constexpr size_t kWriterBufferSize = kFrameHeaderSize + kMaxFramePayload;

// The bytes of one message, read in pieces. Read takes up to n bytes (n > 0) into buf and
// returns how many it took: at least one while the message lasts, 0 once it has ended (and on
// every later call). An error means the message broke off: the bytes of that call are lost
// with it (a broken message is unusable), and every later call gives the same error.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
};

// A destination for bytes. Write either takes all n bytes or fails; the writer calls it once
// per frame, header and payload together.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> Write(const void* data, size_t n) = 0;
};

// A Sink over a file descriptor that it does not own. A write to a pipe whose reader has gone
// raises SIGPIPE unless the process ignores it; then it fails with EPIPE.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> Write(const void* data, size_t n) override;

 private:
  int fd_;
};

// The solver's greeting: the five bytes "ready", unframed, written once before any frame.
Result<void> SendGreeting(Sink& out);

enum StreamState : int {
  READY = 0,    // no message open
  MESSAGE = 1,  // a message is being written
  CLOSED = 2,   // the output failed; nothing more can be written
};
// "READY", "MESSAGE", "CLOSED", or "<?>" for any other value.
std::string_view StreamStateName(StreamState s);
std::ostream& operator<<(std::ostream& os, StreamState s);

// Cuts messages into frames on a Sink. Not thread-safe: callers serialise their writes.
// The Sink must outlive the writer.
class BasicMessageStreamWriter {
 public:
  explicit BasicMessageStreamWriter(Sink& s);
  BasicMessageStreamWriter(BasicMessageStreamWriter&&) noexcept;
  BasicMessageStreamWriter& operator=(BasicMessageStreamWriter&&) = delete;
  ~BasicMessageStreamWriter();

  // Opens a message, ending the open one first if there is one.
  Result<void> NewMessage();
  // Appends all n bytes to the open message; full frames go out as they fill.
  // StreamStateError when no message is open (the writer stays usable); WriterClosed once
  // CLOSED; the Sink's error when it fails (the writer is CLOSED from then on).
  Result<void> Write(const void* data, size_t n);
  Result<void> Write(std::string_view s) { return Write(s.data(), s.size()); }
  // Sends the rest of the open message as its final frame. Does nothing when none is open.
  Result<void> EndMessage();

  StreamState state() const { return state_; }

 private:
  Result<void> flush(bool final);

  Sink* s_;
  std::unique_ptr<uint8_t[]> buf_;  // kWriterBufferSize bytes: header, then payload
  size_t pos_ = kFrameHeaderSize;   // next free byte of buf_
  StreamState state_ = READY;
};

// A writer alone on s, in state READY.
inline BasicMessageStreamWriter NewBasicMessageStreamWriter(Sink& s) {
  return BasicMessageStreamWriter(s);
}

namespace detail {
// Where a reader stands in the frames of the current message.
struct FrameCursor {
  int fd = -1;
  uint32_t frame_left = 0;  // payload bytes of the current frame not yet read
  bool last_frame = false;  // the current frame is the message's final frame

  bool AtMessageEnd() const { return last_frame && frame_left == 0; }
};
}  // namespace detail

// Reads framed messages on the caller's own thread. Not thread-safe.
class SyncMessageReader : public Source {
 public:
  explicit SyncMessageReader(int fd) { cur_.fd = fd; }

  // Starts the next message, first skipping what is left of the current one. false when the
  // input ends cleanly between messages; an error when it fails or ends inside a message.
  Result<bool> Next();
  // Reads the current message (see Source); 0 also before the first Next().
  Result<size_t> Read(void* buf, size_t n) override;
  // Reads the rest of the current message.
  Result<std::string> ReadAll();

 private:
  detail::FrameCursor cur_;
  bool open_ = false;            // a message was started and its end not yet reached
  std::optional<Error> failed_;  // what broke the current message off
};

class BasicMessageStreamReader;

// One incoming message of a BasicMessageIO, as a readable byte stream. It must not outlive its
// channel, and it is over once the next message is received.
class MsgReader : public Source {
 public:
  // Reads up to n bytes of the message, straight from the input into buf, never past the
  // message's end (see Source). After the next Receive it reads nothing (0).
  Result<size_t> Read(void* buf, size_t n) override;
  // Reads the rest of the message.
  Result<std::string> ReadAll();

 private:
  friend class BasicMessageStreamReader;
  MsgReader(BasicMessageStreamReader* r, std::uint64_t serial) : r_(r), serial_(serial) {}

  BasicMessageStreamReader* r_;
  std::uint64_t serial_;  // which of the channel's messages this is
};

// The receiving half of a BasicMessageIO. Reads on the consumer's thread, which blocks in
// Receive and Read until the input has the bytes or ends; a solver that is killed ends it.
class BasicMessageStreamReader {
 public:
  explicit BasicMessageStreamReader(int fd) : in_(fd) {}
  BasicMessageStreamReader(const BasicMessageStreamReader&) = delete;
  BasicMessageStreamReader& operator=(const BasicMessageStreamReader&) = delete;

  // Waits for the next message, first skipping what is left unread of the current one.
  // nullopt once the input has ended or failed; from then on, always nullopt. One consumer
  // only.
  std::optional<MsgReader> Receive();

 private:
  friend class MsgReader;
  Result<size_t> ReadFromMessage(std::uint64_t serial, uint8_t* dst, size_t room);

  SyncMessageReader in_;
  std::uint64_t serial_ = 0;     // the current message's number
  bool closed_ = false;          // the input ended or failed
  bool message_failed_ = false;  // the consumer saw the input fail inside a message
};

// The two-way framed channel to one solver process: a writer towards the solver and a reader
// of the solver's output. It does not close the descriptors handed to it.
class BasicMessageIO {
 public:
  ~BasicMessageIO();
  BasicMessageIO(const BasicMessageIO&) = delete;
  BasicMessageIO& operator=(const BasicMessageIO&) = delete;

  Result<void> NewMessage() { return w_.NewMessage(); }
  Result<void> Write(const void* data, size_t n) { return w_.Write(data, n); }
  Result<void> Write(std::string_view s) { return w_.Write(s); }
  Result<void> EndMessage() { return w_.EndMessage(); }
  BasicMessageStreamWriter& Writer() { return w_; }

  // The queue of incoming messages.
  BasicMessageStreamReader& MsgChan() { return *r_; }

 private:
  friend Result<std::unique_ptr<BasicMessageIO>> NewBasicMessageIO(int in, int out);
  BasicMessageIO(int out, std::unique_ptr<BasicMessageStreamReader> r);

  FdSink sink_;
  BasicMessageStreamWriter w_;
  std::unique_ptr<BasicMessageStreamReader> r_;
};

// Reads the solver's greeting from `in` (one read of up to five bytes; their value is not
// checked), then builds the writer on `out` and the reader on `in`. On failure: the read
// error, or EndOfData when fewer than five bytes came.
Result<std::unique_ptr<BasicMessageIO>> NewBasicMessageIO(int in, int out);

}  // namespace orvane::msgio
