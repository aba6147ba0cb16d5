// A child for the process tests that reports what it inherited.
//
//   process_test_child fds       the open descriptors, in order, separated by spaces
//   process_test_child signals   "blocked:<hex> ignored:<hex>" from the kernel's view
//   process_test_child group     "<pid> <process group>"
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

int ListFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  std::set<int> fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir)) fds.insert(fd);
  }
  closedir(dir);
  std::string line;
  for (int fd : fds) line += (line.empty() ? "" : " ") + std::to_string(fd);
  std::printf("%s\n", line.c_str());
  return 0;
}

int Signals() {
  std::ifstream status("/proc/self/status");
  std::string line, blocked, ignored;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(line.find_first_not_of(" \t", 7));
    if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(line.find_first_not_of(" \t", 7));
  }
  std::printf("blocked:%s ignored:%s\n", blocked.c_str(), ignored.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fds") return ListFds();
  if (mode == "signals") return Signals();
  if (mode == "group") {
    std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getpgrp()));
    return 0;
  }
  std::fprintf(stderr, "unknown mode '%s'\n", mode.c_str());
  return 2;
}
