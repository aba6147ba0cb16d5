// The text layout of one message on the solver pipe and the one parser for it. A message is a
// title line, "key:value" header lines, an empty line, then the payload; lines end in "\n" (a
// "\r" before it is dropped). The server, the bundled solver and the fake solver read every
// message with MessageReader, incrementally, straight from the framed channel:
//
//   solverproto::MessageReader mr(msg);                    // any msgio::Source, e.g. a MsgReader
//   Result<std::string> title = mr.ReadTitle();
//   mr.ReadHeaders([](const HeaderLine& h) { ... });      // h.setting: key and value, if any
//   mr.CopyRest([](const char* p, size_t n) -> Result<void> { ... });  // the payload in pieces
//
// or take a whole message at once (the solver's side, whose messages are small):
//
//   Result<Message> m = solverproto::ReadMessage(in, Cutoff::kEndsHeader);
//   m->Header(kKeyContentType); m->payload;
//
// and write one with FormatMessage(title, headers, payload).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "msgio/basicstream.h"
#include "utils/result.h"

namespace orvane::solverproto {

// One header line: the key before the first ":" and the value after it, untrimmed. A line
// without ":" or starting with ":" carries no setting and is otherwise ignored.
struct HeaderLine {
  std::string line;  // as received, without its line end
  std::optional<std::pair<std::string, std::string>> setting;
};

HeaderLine ParseHeaderLine(std::string line);

// How a message that ends before its empty line is taken. The two sides differ on purpose.
enum class Cutoff {
  // It is broken: "Unexpected end of message". The server's rule: a solver that stops in the
  // middle of its title or headers has gone wrong, and such an answer must not count.
  kFails,
  // The lines so far count (the last one also without its "\n"), and there is no payload. The
  // solver's rule: it acts on what the server sent, such as a bare "stop".
  kEndsHeader,
};

// Reads one message from a Source in order: the title, the header lines, then the payload.
// Not thread-safe; the Source must outlive it.
class MessageReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  // Longest title or header line accepted; a peer sending more is broken.
  static constexpr size_t kMaxLine = 1 << 20;

  explicit MessageReader(msgio::Source& in, Cutoff cutoff = Cutoff::kFails)
      : in_(in), cutoff_(cutoff) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The title line; "" for an empty message under kEndsHeader.
  Result<std::string> ReadTitle();
  // The header lines up to and without the empty line, each handed to fn.
  Result<void> ReadHeaders(const std::function<void(const HeaderLine&)>& fn);
  // Copies the rest of the message to out in pieces of at most kBufferSize bytes; out's error
  // stops the copy and is returned. After ReadTitle alone the rest includes the header lines.
  Result<void> CopyRest(const std::function<Result<void>(const char*, size_t)>& out);
  Result<std::string> ReadRest();
  // Reads and drops the rest of the message.
  Result<void> Discard();

  // The title and header lines read so far exactly as received, line ends included (after
  // ReadHeaders: up to and including the empty line).
  const std::string& Head() const { return head_; }

 private:
  // The next line without its line end; nullopt when the message ended before any byte of it
  // under kEndsHeader.
  Result<std::optional<std::string>> readLine();
  // Fills buf_ when it is empty; false at the end of the message.
  Result<bool> fill();

  msgio::Source& in_;
  const Cutoff cutoff_;
  char buf_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;      // the Source reported the end of the message
  bool head_ended_ = false;  // the header part is over (empty line, or cut off)
  std::string head_;
};

// A whole message, for the side whose messages are small.
struct Message {
  std::string title;
  std::vector<std::pair<std::string, std::string>> headers;  // in order; keys may repeat
  std::string payload;

  // The first value of key, or "" when absent.
  std::string Header(std::string_view key) const;
  bool HasHeader(std::string_view key, std::string_view value) const;
};

// Reads the rest of the message from in with MessageReader.
Result<Message> ReadMessage(msgio::Source& in, Cutoff cutoff);
// A message held in memory, read under kEndsHeader.
Result<Message> ParseMessage(std::string_view body);

// A Source over bytes in memory that it does not own.
class TextSource : public msgio::Source {
 public:
  explicit TextSource(std::string_view text) : rest_(text) {}
  Result<size_t> Read(void* buf, size_t n) override;

 private:
  std::string_view rest_;
};

// The title, each header as "key:value", the empty line, then the payload.
std::string FormatMessage(std::string_view title,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view payload);

}  // namespace orvane::solverproto
