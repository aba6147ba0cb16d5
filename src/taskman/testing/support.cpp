/*
 * Implements the non-inline test helpers around throwaway resources: memory files hold framed
 * replies and captured log output, and a temporary directory holds job files. The fixture's setup
 * builds that directory and the configuration first, then stores a user whom later submissions run
 * as. Job directories are derived from the same configuration, so tests look where the task base
 * directory points.
 */
#include "taskman/testing/support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>

namespace orvane::taskman::testing {

// Stops at the first message that can't be read whole and returns those before it, so truncated
// input shows up as a shorter list.
std::vector<std::string> Messages(const std::string& framed) {
  int fd = ::memfd_create("framed", MFD_CLOEXEC);
  // Writing leaves the offset at the end; without the rewind the reader would see no input.
  if (fd < 0 || ::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  std::vector<std::string> out;
  msgio::SyncMessageReader r(fd);
  while (true) {
    auto more = r.Next();
    if (!more || !*more) break;
    auto body = r.ReadAll();
    if (!body) break;
    out.push_back(*body);
  }
  ::close(fd);
  return out;
}

LogCapture::LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  if (fd_ < 0) std::abort();
  logging::SetOutput(fd_);
  logging::SetLogLevel(logging::LogLevelWarning);
}

LogCapture::~LogCapture() {
  // The level becomes critical whatever it was before the capture. Output leaves the descriptor
  // before it is closed.
  logging::SetLogLevel(logging::LogLevelCritical);
  logging::SetOutput(STDERR_FILENO);
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so later log
    // writes still land at the end.
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

void TaskmanTest::SetUp() {
  EngineTest::SetUp();
  if (HasFatalFailure() || IsSkipped()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "taskman_XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is usable only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  config_.Paths.TaskBaseDir = (root_ / "tasks").string();
  std::filesystem::create_directory(config_.Paths.TaskBaseDir);
  config_.Tasks.SolveTimeout = std::chrono::nanoseconds(0);
  // Solvers that ignore "stop" at the hard time limit are killed soon after it.
  config_.Tasks.HardTimeoutGrace = std::chrono::milliseconds(200);
  InstallSolver("10.1.0", (root_ / "solver").string());
  models::User u;
  u.Username = "alice";
  u.Email = "alice@example.org";
  u.PermSubmit = true;
  user_ = Must(u.Create(conn()));
}

void TaskmanTest::TearDown() {
  std::error_code ec;
  // The root is empty if setup stopped early. The error code keeps a failed removal from throwing.
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  EngineTest::TearDown();
}

// Replaces all four settings, so a second call leaves just the later version.
void TaskmanTest::InstallSolver(const std::string& version, const std::string& dir) {
  configuration::Ver3 v = configuration::Ver3FromString(version, 0);
  auto& p = config_.Paths;
  p.ZelvikDfltVer = v;
  p.ZelvikVers = {v};
  p.ZelvikDict = {{v, dir}};
  p.ZelvikDict2 = {{v.Short(), v}};
}

Submission TaskmanTest::SubmitText(TaskManager& tm, const std::string& body,
                                   const std::string& type) {
  StringBody r(body);
  Result<Submission> s = tm.Submit(user_, type, "", "", "", "127.0.0.1", r);
  EXPECT_TRUE(s.has_value()) << s.error().text();
  // The expectation above doesn't end the test, so a failed submission yields an empty value.
  return s ? *s : Submission{};
}

models::Job TaskmanTest::Reload(std::uint64_t id) {
  return Must(models::FindJob(conn(), JobWithID(id)));
}

std::string TaskmanTest::JobDir(const models::Job& job) const {
  return (std::filesystem::path(config_.Paths.TaskBaseDir) / job.Code.String()).string();
}

// A file that can't be opened reads as an empty string.
std::string TaskmanTest::ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace orvane::taskman::testing
