// The server log: one line-oriented log with five levels.
//
// Every line of the server logger starts with "[ORVANE]", then the local date and time, then
// (at the debug levels) the caller's file name and line, then the message. Each line is
// formatted first and written with one locked write, so lines from many threads never
// interleave. Lower levels are switched off by rebinding the level functions to do-nothing
// sinks: a disabled line costs no formatting.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "logging/format.h"

namespace orvane::logging {

enum LogLevel : int {
  LogLevelCritical = 0,
  LogLevelWarning = 1,
  LogLevelInfo = 2,
  LogLevelDebug = 3,
  LogLevelAll = 4,
};

// The caller's source position, captured through default arguments at the call site.
struct Loc {
  const char* file = "";
  int line = 0;
};

// A format text together with the position of the call that passed it.
struct Fmt {
  std::string_view text;
  Loc loc;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Fmt(
      const S& s, const char* file = __builtin_FILE(),  // NOLINT: implicit by design
      int line = __builtin_LINE())
      : text(s), loc{file, line} {}
};

// The first operand of a print-style call, rendered at once, with the call's position.
struct First {
  std::string text;
  bool is_text;
  Loc loc;
  template <class T>
  First(const T& v, const char* file = __builtin_FILE(),  // NOLINT: implicit by design
        int line = __builtin_LINE())
      : text(ToText(v)), is_text(IsTextOperand<T>()), loc{file, line} {}
};

// Raised by Panic and Panicf; the HTTP layer's recovery turns it into a 500 reply.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A logger writing whole lines to a file descriptor.
class Logger {
 public:
  explicit Logger(std::string prefix) : prefix_(std::move(prefix)) {}
  // Formats the header, appends a newline unless msg ends in one, and writes the line once.
  void Output(Loc loc, std::string_view msg);
  void SetLocation(bool on);

 private:
  std::string prefix_;
};

// The server logger ("[ORVANE]" prefix) and the process-wide default logger (no prefix).
Logger& srvlog();
Logger& stdlog();

// Makes fd the output of both loggers. The caller keeps fd open while it is in use.
void SetOutput(int fd);
// Rebinds Warning/Info/Debug (and their f forms) and the location flag for the level.
void SetLogLevel(int level);

namespace detail {
template <class... A>
std::string JoinPrint(const First& first, const A&... rest) {
  std::string out = first.text;
  [[maybe_unused]] bool prev_text = first.is_text;
  (
      [&] {
        constexpr bool is_text = IsTextOperand<A>();
        if (!prev_text && !is_text) out += ' ';
        out += ToText(rest);
        prev_text = is_text;
      }(),
      ...);
  return out;
}
template <class... A>
std::string JoinLine(const First& first, const A&... rest) {
  std::string out = first.text;
  ((out += ' ', out += ToText(rest)), ...);
  return out;
}
[[noreturn]] void PanicWith(Loc loc, std::string msg);
[[noreturn]] void FatalWith(Loc loc, std::string msg);
void WriteServer(Loc loc, std::string msg);
}  // namespace detail

using Sink = void (*)(Loc, std::string);
void nullPrint(Loc, std::string);
void nullPrintf(Loc, std::string);

// A level-dependent print-style function: rebound by SetLogLevel.
class PrintFn {
 public:
  template <class... A>
  void operator()(First first, const A&... rest) const {
    if (sink_ == &nullPrint) return;
    sink_(first.loc, detail::JoinPrint(first, rest...));
  }
  void Bind(Sink s) { sink_ = s; }

 private:
  Sink sink_ = &nullPrint;
};

// A level-dependent format-style function: rebound by SetLogLevel.
class PrintfFn {
 public:
  template <class... A>
  void operator()(Fmt fmt, const A&... args) const {
    if (sink_ == &nullPrintf) return;
    sink_(fmt.loc, Sprintf(fmt.text, args...));
  }
  void Bind(Sink s) { sink_ = s; }

 private:
  Sink sink_ = &nullPrintf;
};

inline PrintFn Warning, Info, Debug;
inline PrintfFn Warningf, Infof, Debugf;

// Always written; they never change.
template <class... A>
[[noreturn]] void Panic(First first, const A&... rest) {
  detail::PanicWith(first.loc, detail::JoinPrint(first, rest...));
}
template <class... A>
[[noreturn]] void Panicf(Fmt fmt, const A&... args) {
  detail::PanicWith(fmt.loc, Sprintf(fmt.text, args...));
}
template <class... A>
[[noreturn]] void Fatal(First first, const A&... rest) {
  detail::FatalWith(first.loc, detail::JoinPrint(first, rest...));
}
template <class... A>
[[noreturn]] void Fatalf(Fmt fmt, const A&... args) {
  detail::FatalWith(fmt.loc, Sprintf(fmt.text, args...));
}
template <class... A>
void Error(First first, const A&... rest) {
  detail::WriteServer(first.loc, detail::JoinLine(first, rest...));
}
template <class... A>
void Errorf(Fmt fmt, const A&... args) {
  detail::WriteServer(fmt.loc, Sprintf(fmt.text, args...));
}
template <class... A>
void Println(First first, const A&... rest) {
  detail::WriteServer(first.loc, detail::JoinLine(first, rest...));
}
template <class... A>
void Printf(Fmt fmt, const A&... args) {
  detail::WriteServer(fmt.loc, Sprintf(fmt.text, args...));
}

}  // namespace orvane::logging
