/*
 * Checks the logger and the formatting templates by the text they produce. Most logger tests point
 * the process-wide output at an in-memory file and read it back, matching the changing timestamp
 * with a regular expression where the whole line counts. Since output and level are global state,
 * the capture object resets both when it ends.
 */
#include "logging/serverlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace orvane::logging {
namespace {

// Captures the log into an in-memory file for the duration of a test.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", 0)) { SetOutput(fd_); }
  ~LogCapture() {
    // Output leaves fd_ before the close, so no later line is sent to a closed or reused
    // descriptor.
    SetOutput(STDERR_FILENO);
    SetLogLevel(LogLevelInfo);
    close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread takes its own offset and leaves the file position alone, so reading mid-test does not
    // move where the next log line lands.
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, n);
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

const std::string kStamp = R"(\[ORVANE\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(ServerLog, LevelsDecideWhatIsWrittenAndWhetherTheLocationIsShown) {
  struct Case {
    int level;
    std::string expected;  // regex over the whole captured text
  };
  const Case cases[] = {
      {LogLevelCritical, kStamp + "error 1\n" + kStamp + "printf 2\n"},
      {LogLevelWarning, kStamp + "warn\n" + kStamp + "error 1\n" + kStamp + "printf 2\n"},
      {LogLevelInfo,
       kStamp + "warn\n" + kStamp + "info\n" + kStamp + "error 1\n" + kStamp + "printf 2\n"},
      {LogLevelAll,
       kStamp + "serverlog_test.cpp:\\d+: warn\n" + kStamp + "serverlog_test.cpp:\\d+: info\n" +
           kStamp + "serverlog_test.cpp:\\d+: debug 3\n" + kStamp +
           "serverlog_test.cpp:\\d+: error 1\n" + kStamp + "serverlog_test.cpp:\\d+: printf 2\n"},
  };
  // Each level gets a fresh capture, so a line that should be silenced makes the whole-text match
  // fail.
  for (const auto& c : cases) {
    LogCapture cap;
    SetLogLevel(c.level);
    Warning("warn");
    Info("info");
    Debugf("debug %d", 3);
    Error("error", 1);
    Printf("printf %v", 2);
    EXPECT_TRUE(std::regex_match(cap.Text(), std::regex(c.expected)))
        << "level " << c.level << ":\n"
        << cap.Text();
  }
}

TEST(ServerLog, MessageEndingInNewlineGetsNoSecondOne) {
  LogCapture cap;
  Printf("one\n");
  EXPECT_TRUE(std::regex_match(cap.Text(), std::regex(kStamp + "one\n"))) << cap.Text();
}

// The block runs in a child process, so neither the redirected output nor the exit reaches the
// other tests.
TEST(ServerLog, FatalWritesTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        int fd = memfd_create("fatal", 0);
        SetOutput(fd);
        Fatalf("boom %s", "now");
      },
      testing::ExitedWithCode(1), "");
}

TEST(ServerLog, PanicWritesTheLineAndThrows) {
  LogCapture cap;
  EXPECT_THROW(Panic("broken: ", 42), PanicError);
  EXPECT_THAT(cap.Text(), testing::EndsWith("broken: 42\n"));
}

TEST(Format, PrintJoinsNonTextNeighboursWithASpace) {
  struct Case {
    std::string got, want;
  };
  // 1 and 2 get a space between them, but "x" is text, so neither of its sides does: "1 2x3".
  // Sprintln adds its space regardless, hence two after the colon.
  const Case cases[] = {
      {Sprint("Resetting: ", std::string("err")), "Resetting: err"},
      {Sprint(1, 2, "x", 3), "1 2x3"},
      {Sprint(true, 2.5), "true 2.5"},
      {Sprintln("could not read password: ", "eof"), "could not read password:  eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // %x prints two digits per byte of a text, so byte 1 gives "01".
  const Case cases[] = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%v %v %v", 1.5, false, -3), "1.5 false -3"},
      {Sprintf("[%.3fms] [rows:%v]", 1.23456, 7LL), "[1.235ms] [rows:7]"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%5d|%-4s|", 42, "ab"), "   42|ab  |"},
      {Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace orvane::logging
