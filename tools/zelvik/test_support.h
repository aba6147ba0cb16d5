// Test helpers: running the built solver programs as child processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::zelvik::testing {

inline std::string BinDir() { return ZELVIK_TEST_BIN_DIR; }
inline std::string TestData(const std::string& rel) {
  return std::string(ZELVIK_TEST_DATA_DIR) + "/" + rel;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One MPS line in the fixed columns (2-3, 5-12, 15-22, 25-36, 40-47, 50-61).
inline std::string FixedMpsLine(const std::string& type, const std::string& name1,
                                const std::string& name2 = "", const std::string& num1 = "",
                                const std::string& name3 = "", const std::string& num2 = "") {
  std::string line(61, ' ');
  const std::pair<size_t, const std::string*> fields[] = {{1, &type},  {4, &name1},  {14, &name2},
                                                          {24, &num1}, {39, &name3}, {49, &num2}};
  for (const auto& [column, text] : fields) line.replace(column, text->size(), *text);
  line.erase(line.find_last_not_of(' ') + 1);
  return line + "\n";
}

// A child with pipes on its standard input and output; killed and reaped on destruction.
// extra_env entries ("NAME=value") replace the inherited ones; cwd, when given, is the child's
// working directory.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv,
                 const std::vector<std::string>& extra_env = {}, const std::string& cwd = "") {
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> env_text;
    auto replaced = [&extra_env](const char* e) {
      for (const std::string& x : extra_env) {
        if (std::strncmp(e, x.c_str(), x.find('=') + 1) == 0) return true;
      }
      return std::strncmp(e, "LSAN_OPTIONS=", 13) == 0;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    env_text.push_back(std::string("LSAN_OPTIONS=suppressions=") + ZELVIK_TEST_LSAN_SUPP);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    CloseStdin();
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Closes standard input and waits for the child to end; its resource use goes to *usage.
  int WaitForUsage(rusage* usage) {
    CloseStdin();
    int status = -1;
    wait4(pid_, &status, 0, usage);
    pid_ = -1;
    return status;
  }
  // Reads standard output to its end, then waits for the exit status.
  std::string ReadAllAndWait(int* status) {
    CloseStdin();
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(stdout_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    waitpid(pid_, status, 0);
    pid_ = -1;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace orvane::zelvik::testing
