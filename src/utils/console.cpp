#include "utils/console.h"

#include <termios.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "utils/fd.h"

namespace orvane::utils {

namespace {

// One line without its end, read a byte at a time so that nothing after it is taken from the
// input; nothing at end of input before any byte.
Result<std::optional<std::string>> ReadLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    Result<size_t> n = ReadSome(fd, &c, 1, "");
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (line.empty()) return std::optional<std::string>();
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

// Prints the prompt and a newline, then reads one line.
Result<std::string> Ask(const ReadPasswordParameters& params, const std::string& prompt) {
  if (auto w = WriteAll(params.output_fd, prompt + "\n", ""); !w) return Fail(w.error());
  auto line = ReadLine(params.input_fd);
  if (!line) return Fail(line.error());
  if (!*line) return Fail("no password given (end of input)");
  if ((*line)->empty()) return Fail("the password is empty");
  return std::move(**line);
}

// Turns the terminal's echo off for its lifetime. Type-ahead from before the prompt is dropped:
// it was shown on the screen.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  ~EchoOff() {
    if (saved_) tcsetattr(fd_, TCSAFLUSH, &*saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  Result<void> Start() {
    termios old{};
    if (tcgetattr(fd_, &old) != 0) return Fail(std::strerror(errno));
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return Fail(std::strerror(errno));
    saved_ = old;
    return {};
  }

 private:
  int fd_;
  std::optional<termios> saved_;
};

}  // namespace

Result<std::string> ReadNewPassword(const ReadPasswordParameters& params) {
  const std::string prompt = params.Text.empty() ? "Enter password: " : params.Text;
  if (!::isatty(params.input_fd)) return Ask(params, prompt);

  EchoOff echo_off(params.input_fd);
  if (auto r = echo_off.Start(); !r) return Fail(r.error());
  auto first = Ask(params, prompt);
  if (!first) return first;
  auto again =
      Ask(params, params.again_text.empty() ? "Enter password again: " : params.again_text);
  if (!again) return again;
  if (*first != *again) return Fail("the two passwords differ");
  return first;
}

}  // namespace orvane::utils
