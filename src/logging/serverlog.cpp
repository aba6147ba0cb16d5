/*
 * Turns a message and its call position into one finished line and writes it to a descriptor
 * shared by both loggers. An enabled level function goes through detail::WriteServer to
 * Logger::Output, whereas a disabled one returns once it sees a null sink. SetLogLevel decides
 * which, and switches the location flag with it.
 */
#include "logging/serverlog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "utils/fd.h"

namespace orvane::logging {

namespace {

std::atomic<int> g_fd{STDERR_FILENO};
std::atomic<bool> g_location{false};
std::mutex g_write_mu;  // serialises whole lines across both loggers

void WriteLine(int fd, std::string_view line) {
  std::lock_guard lock(g_write_mu);
  (void)utils::WriteAll(fd, line);  // nowhere left to report a failing log
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Logger::SetLocation(bool on) { g_location.store(on); }

void Logger::Output(Loc loc, std::string_view msg) {
  std::string line = prefix_;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The header is built outside the write lock, so the conversion fills a local tm instead of
  // localtime's shared one.
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += stamp;
  // Only the server logger carries the location; the default logger has no prefix.
  if (!prefix_.empty() && g_location.load()) {
    line += BaseName(loc.file);
    line += ':';
    line += std::to_string(loc.line);
    line += ": ";
  }
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteLine(g_fd.load(), line);
}

Logger& srvlog() {
  static Logger logger("[ORVANE]");
  return logger;
}

Logger& stdlog() {
  static Logger logger("");
  return logger;
}

void SetOutput(int fd) { g_fd.store(fd); }

// Their addresses mark a level as off: PrintFn and PrintfFn compare against them and return before
// formatting.
void nullPrint(Loc, std::string) {}
void nullPrintf(Loc, std::string) {}

namespace detail {

void WriteServer(Loc loc, std::string msg) { srvlog().Output(loc, msg); }

void PanicWith(Loc loc, std::string msg) {
  srvlog().Output(loc, msg);
  throw PanicError(msg);
}

void FatalWith(Loc loc, std::string msg) {
  srvlog().Output(loc, msg);
  // _Exit skips atexit handlers and static destructors and need not flush stdio, so buffered
  // output goes out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail

// Rebinds plain pointers, so no other thread may be logging meanwhile. Level 2 keeps Warning and
// Info but silences Debug.
void SetLogLevel(int level) {
  Warning.Bind(level >= LogLevelWarning ? &detail::WriteServer : &nullPrint);
  Warningf.Bind(level >= LogLevelWarning ? &detail::WriteServer : &nullPrintf);
  Info.Bind(level >= LogLevelInfo ? &detail::WriteServer : &nullPrint);
  Infof.Bind(level >= LogLevelInfo ? &detail::WriteServer : &nullPrintf);
  Debug.Bind(level >= LogLevelDebug ? &detail::WriteServer : &nullPrint);
  Debugf.Bind(level >= LogLevelDebug ? &detail::WriteServer : &nullPrintf);
  srvlog().SetLocation(level >= LogLevelDebug);
}

}  // namespace orvane::logging
