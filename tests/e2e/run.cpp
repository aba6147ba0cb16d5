/*
 * Starts child programs and gathers what they print, through pipes or through a pseudo-terminal.
 * Both ways build the argument and environment vectors before the child exists, read its output to
 * the end, and only then reap it for the exit status. Reading comes first because a child blocked
 * on a full pipe would never exit. The two terminal functions share one loop and differ in the
 * terminal mode and the turns they pass.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orvane::e2e {

namespace {

// A null-terminated argument vector pointing into `words`.
std::vector<char*> ArgvOf(const std::vector<std::string>& words) {
  std::vector<char*> args;
  // No characters are copied, so `words` must outlive the result and stay unchanged.
  for (const auto& w : words) args.push_back(const_cast<char*>(w.c_str()));
  args.push_back(nullptr);
  return args;
}

// The inherited environment with entries added, as a null-terminated vector.
class Environment {
 public:
  explicit Environment(const std::vector<std::string>& extra) {
    for (char** e = environ; *e != nullptr; ++e) store_.emplace_back(*e);
    store_.insert(store_.end(), extra.begin(), extra.end());
    // Pointers are taken only after the last insertion: a growing store_ moves its strings and
    // would leave earlier pointers dangling.
    for (auto& e : store_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  char** get() { return envp_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> envp_;
};

int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::optional<std::string>& input) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child, except for the copies that dup2 makes
  // on 0, 1 and 2, which do not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1};
  if (input) {
    // Written whole before the program starts, so that a program that ends without reading
    // cannot make the write fail.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Nobody reads the pipe yet, so an input above its capacity would block this write forever.
    if (static_cast<long>(input->size()) > fcntl(in[1], F_GETPIPE_SZ) ||
        write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
      throw std::runtime_error("the input does not fit in a pipe");
    close(in[1]);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args = ArgvOf(argv);
  Environment environment(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  if (in[0] >= 0) close(in[0]);
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  RunResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are watched together, since draining one to its end first could deadlock with a
  // child blocked on the other. A finished pipe gets descriptor -1, which poll ignores.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[8192];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
  int status = WaitStatus(pid);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// Runs a program on a new pseudo-terminal in the given mode (nullptr: the default, cooked).
RunResult RunOnPty(const std::vector<std::string>& argv, const std::vector<TerminalTurn>& turns,
                   const std::vector<std::string>& env, const termios* mode) {
  using Clock = std::chrono::steady_clock;
  std::vector<char*> args = ArgvOf(argv);
  Environment environment(env);
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, mode, nullptr);
  if (pid < 0) throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
  if (pid == 0) {
    // The vectors were built before the fork, so the child only has to call execve. If that fails,
    // _exit leaves without running the exit handlers or flushing the stream buffers copied from
    // the parent.
    execve(args[0], args.data(), environment.get());
    _exit(127);
  }
  RunResult result;
  size_t next = 0;  // the turn whose prompt is awaited
  size_t from = 0;  // where on the screen that prompt can start
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
  bool killed = false;
  for (;;) {
    // Prompts are sought before each read, so output that already holds two prompts gets both
    // answers. If "Password: " is found at 10, `from` becomes 20, and a second equal prompt must
    // start there or later.
    if (next < turns.size()) {
      size_t at = result.out.find(turns[next].prompt, from);
      if (at != std::string::npos) {
        std::string line = turns[next].typed + "\n";
        if (write(terminal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          kill(pid, SIGKILL);  // it would wait for the line forever
          killed = true;
          break;
        }
        from = at + turns[next].prompt.size();
        ++next;
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{terminal, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline is checked.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(terminal, buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: the program closed the terminal
    }
  }
  close(terminal);
  int status = WaitStatus(pid);
  result.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

RunResult RunOnTerminal(const std::vector<std::string>& argv,
                        const std::vector<TerminalTurn>& turns,
                        const std::vector<std::string>& env) {
  return RunOnPty(argv, turns, env, nullptr);
}

RunResult RunOnScreen(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  termios raw{};
  cfmakeraw(&raw);
  return RunOnPty(argv, {}, env, &raw);
}

}  // namespace orvane::e2e
