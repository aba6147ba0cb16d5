// Test helpers for the task manager: a database with a user, a task directory, request bodies
// and reply sinks, and solvers played by test threads.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "database/models/testing/engines.h"
#include "logging/serverlog.h"
#include "msgio/basicstream.h"
#include "process/process.h"
#include "taskman/lookup.h"
#include "taskman/taskman.h"
#include "utils/fd.h"

namespace orvane::taskman::testing {

template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// A request body from a string; it can break off after `fail_at` bytes.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data, std::optional<size_t> fail_at = std::nullopt)
      : data_(std::move(data)), fail_at_(fail_at) {}
  Result<size_t> Read(void* buf, size_t n) override {
    size_t end = fail_at_ ? std::min(*fail_at_, data_.size()) : data_.size();
    if (pos_ >= end) {
      if (fail_at_) return Fail("connection reset by peer");
      return size_t{0};
    }
    size_t take = std::min(n, end - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::optional<size_t> fail_at_;
  size_t pos_ = 0;
};

// Collects what is written; can be told to fail from the n-th write on (a client that went).
class StringSink : public msgio::Sink {
 public:
  Result<void> Write(const void* data, size_t n) override {
    std::lock_guard lock(mu_);
    if (fail_from_ >= 0 && writes_ >= fail_from_) return Fail("broken pipe");
    ++writes_;
    data_.append(static_cast<const char*>(data), n);
    return {};
  }
  void FailFrom(int write) { fail_from_ = write; }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
  int writes_ = 0;
  int fail_from_ = -1;
};

// Closes files for real; the close of every file named `name` (in any directory) fails with EIO
// meanwhile, as on a network file system or a full disk that reports only then that the data did
// not reach the file.
class FailingCloser : public FileCloser {
 public:
  // "" fails none.
  void FailFor(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  Result<void> Close(int fd, const std::string& path) override {
    const bool fails = [&] {
      std::lock_guard lock(mu_);
      return !name_.empty() && std::filesystem::path(path).filename() == name_;
    }();
    if (::close(fd) != 0) return Fail(utils::ErrnoError("Failed to close " + path, errno));
    if (fails) return Fail(utils::ErrnoError("Failed to close " + path, EIO));
    return {};
  }

 private:
  std::mutex mu_;
  std::string name_;
};

// Splits framed bytes into messages.
std::vector<std::string> Messages(const std::string& framed);

// Sends the server log's warnings to a memory file while it lives, for tests of what the log
// says.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything logged so far.
  std::string Text() const;

 private:
  int fd_;
};

// The solver's side of the channel, for scripts.
class SolverSide {
 public:
  SolverSide(int in, int out) : sink_(out), w_(sink_), r_(in), in_(in) {}
  void Greet() { (void)msgio::SendGreeting(sink_); }
  void Raw(std::string_view bytes) { (void)sink_.Write(bytes.data(), bytes.size()); }
  void Send(std::string_view msg) {
    (void)w_.NewMessage();
    (void)w_.Write(msg);
    (void)w_.EndMessage();
  }
  // The next message from the server, nullopt once the input ended.
  std::optional<std::string> Next() {
    auto more = r_.Next();
    if (!more || !*more) return std::nullopt;
    auto body = r_.ReadAll();
    if (!body) return std::nullopt;
    return *body;
  }
  // Takes "data" and answers "ok", then takes "start"; returns the start message.
  std::string Accept() {
    Greet();
    data = Next().value_or("");
    Send("ok\n\n");
    return start = Next().value_or("");
  }
  // Reads until the server's end of the input (the process is killed).
  void Hang() {
    char buf[256];
    while (::read(in_, buf, sizeof buf) > 0) {
    }
  }
  std::string data;
  std::string start;
  // How the "process" ends when the script returns: a script sets a signal or an exit code.
  process::ExitStatus exit;

 private:
  msgio::FdSink sink_;
  msgio::BasicMessageStreamWriter w_;
  msgio::SyncMessageReader r_;
  int in_;
};

using Script = std::function<void(SolverSide&)>;

// A "process" that is a thread running a script over socket pairs. Kill shuts the sockets
// down, which the script sees as the end of its input and a failed output; a script still
// running then ends "killed by signal 9".
class ScriptedProcess : public SolverProcess {
 public:
  explicit ScriptedProcess(Script script) {
    int a[2], b[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0) {
      std::abort();
    }
    to_solver_ = a[0];
    solver_in_ = a[1];
    from_solver_ = b[0];
    solver_out_ = b[1];
    thread_ = std::thread([this, script = std::move(script)] {
      SolverSide side(solver_in_, solver_out_);
      script(side);
      {
        std::lock_guard lock(mu_);
        if (!killed_) status_ = side.exit;
        ended_ = true;
      }
      ::shutdown(solver_out_, SHUT_RDWR);
    });
  }
  ~ScriptedProcess() override {
    Kill();
    Wait();
    for (int fd : {to_solver_, solver_in_, from_solver_, solver_out_}) ::close(fd);
  }
  int StdinFd() const override { return to_solver_; }
  int StdoutFd() const override { return from_solver_; }
  void CloseStdin() override { ::shutdown(to_solver_, SHUT_WR); }
  void Kill() override {
    {
      std::lock_guard lock(mu_);
      if (!ended_ && !killed_) {
        killed_ = true;
        status_ = process::ExitStatus{.signal = SIGKILL};
      }
    }
    ::shutdown(to_solver_, SHUT_RDWR);
    ::shutdown(from_solver_, SHUT_RDWR);
  }
  process::ExitStatus Wait() override {
    std::call_once(joined_, [this] { thread_.join(); });
    std::lock_guard lock(mu_);
    return status_;
  }
  std::optional<process::ExitStatus> TryWait() override {
    std::lock_guard lock(mu_);
    if (!ended_) return std::nullopt;
    return status_;
  }

 private:
  int to_solver_, solver_in_, from_solver_, solver_out_;
  std::thread thread_;
  std::once_flag joined_;
  std::mutex mu_;
  bool ended_ = false;   // the script returned
  bool killed_ = false;  // Kill came while it ran
  process::ExitStatus status_;
};

// Starts scripted solvers; every start runs the current script. Records what was started.
class ScriptedLauncher : public ProcessLauncher {
 public:
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  Result<std::unique_ptr<SolverProcess>> Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool) override {
    std::lock_guard lock(mu_);
    programs.push_back(program);
    last_args = args;
    return std::unique_ptr<SolverProcess>(std::make_unique<ScriptedProcess>(script_));
  }
  std::vector<std::string> programs;
  std::vector<std::string> last_args;

 private:
  std::mutex mu_;
  Script script_;
};

// Starts real processes and records the program and arguments of each.
class RecordingLauncher : public ProcessLauncher {
 public:
  Result<std::unique_ptr<SolverProcess>> Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool with_stdin) override {
    {
      std::lock_guard lock(mu_);
      starts.push_back({program, args});
    }
    return real_->Start(program, args, with_stdin);
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> Starts() {
    std::lock_guard lock(mu_);
    return starts;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> starts;
  std::shared_ptr<ProcessLauncher> real_ = DefaultLauncher();
};

// A fresh SQLite database with one user, a task directory and a configuration whose only
// installed solver is `version` in `solver_dir`.
class TaskmanTest : public models::testing::EngineTest {
 protected:
  static void SetUpTestSuite() { process::IgnoreSigpipe(); }

  void SetUp() override;
  void TearDown() override;

  // Installs one solver version in the configuration.
  void InstallSolver(const std::string& version, const std::string& dir);

  // Submits body as a job of the test user; fails the test on a submission error.
  Submission SubmitText(TaskManager& tm, const std::string& body,
                        const std::string& type = "application/x-zelvik-lp");
  models::Job Reload(std::uint64_t id);
  std::string JobDir(const models::Job& job) const;
  static std::string ReadFile(const std::string& path);

  configuration::Configuration config_;
  models::User user_;
  std::filesystem::path root_;
};

// Runs a taskman suite on SQLite only: the engines are the models' business.
#define ORVANE_TASKMAN_TEST_SUITE(suite)                                                          \
  INSTANTIATE_TEST_SUITE_P(Sqlite, suite, ::testing::Values(::orvane::database::Driver::kSqlite), \
                           ::orvane::models::testing::EngineName)

}  // namespace orvane::taskman::testing
