// Reading one incoming solver message: its title and header lines through a small buffer, then
// its payload, straight from the channel.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "msgio/basicstream.h"
#include "utils/result.h"

namespace orvane::taskman {

// Everything the solver sent in a header line: key before the first ":", value after it.
struct HeaderLine {
  std::string line;  // as received, without "\r\n"
  std::optional<std::pair<std::string, std::string>> setting;
};

// Splits a header line; a line without ":" or starting with ":" carries no setting.
HeaderLine ParseHeaderLine(std::string line);

// Wraps one MsgReader. Lines end in "\n" (a "\r" before it is dropped); the payload is what
// follows the empty line.
class MessageReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  // Longest line accepted; a solver sending more is broken.
  static constexpr size_t kMaxLine = 1 << 20;

  explicit MessageReader(msgio::MsgReader& m) : m_(m) {}

  // The next line. The message ending before the "\n" is an error.
  Result<std::string> ReadLine();
  // The header lines up to and without the empty line, each handed to fn.
  Result<void> ReadHeaders(const std::function<void(const HeaderLine&)>& fn);
  // Copies the rest of the message to out in pieces; out's error stops the copy and is returned.
  Result<void> CopyRest(const std::function<Result<void>(const char*, size_t)>& out);
  Result<std::string> ReadRest();
  // Reads and drops the rest of the message.
  Result<void> Discard();

 private:
  // Fills buf_ when it is empty; false at the end of the message. True with an empty buffer
  // when a read brought nothing yet.
  Result<bool> Fill();

  msgio::MsgReader& m_;
  char buf_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;  // the message reported its end
};

}  // namespace orvane::taskman
