#include "server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "run.h"

extern char** environ;

namespace orvane::e2e {

namespace fs = std::filesystem;

std::string AdminPassword() { return "admin pw"; }

namespace {

std::vector<std::string> BaseArgs(const fs::path& dir) {
  return {ORVANE_BIN,
          "-c",
          "-",
          "-M",
          ZELVIK_BIN_DIR,
          "Database.Driver=sqlite",
          "Database.Sqlite.Path=" + (dir / "orvane.db").string(),
          "Paths.TaskBaseDir=" + (dir / "tasks").string()};
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extra) {
  char tmpl[] = "/tmp/orvane-e2e-XXXXXX";
  dir_ = mkdtemp(tmpl);
  std::vector<std::string> init = BaseArgs(dir_);
  init.insert(init.end(), {"initialize", "--unsafe-admin-password", AdminPassword()});
  RunResult r = RunProgram(init);
  if (r.status != 0) throw std::runtime_error("initialize failed: " + r.err);

  std::vector<std::string> args = BaseArgs(dir_);
  args.insert(args.end(), {"-p", "0", "-S", key_file()});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out = (dir_ / "server.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start orvane");

  static const std::regex kListen(R"(Listen to HTTPS? at .*:(\d+)\n)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = Output();
    if (std::regex_search(text, m, kListen)) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("orvane ended at start-up:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("orvane did not start listening:\n" + Output());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Terminate();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string ServerProcess::Output() const {
  std::ifstream in(dir_ / "server.out");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ServerProcess::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ServerProcess::Terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return WaitExit();
}

}  // namespace orvane::e2e
