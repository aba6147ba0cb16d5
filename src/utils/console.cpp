#include "utils/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "logging/serverlog.h"

namespace orvane::utils {

namespace {

[[noreturn]] void Die(const std::string& reason) {
  logging::stdlog().Output({__builtin_FILE(), __builtin_LINE()},
                           logging::Sprintln("could not read password: ", reason));
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

std::string ReadPassword(const ReadPasswordParameters& params) {
  std::string prompt = params.Text.empty() ? "Enter password: " : params.Text;
  std::cout << prompt << "\n" << std::flush;

  termios old{};
  if (tcgetattr(STDIN_FILENO, &old) != 0) Die(std::strerror(errno));
  termios noecho = old;
  noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &noecho) != 0) Die(std::strerror(errno));

  std::string line;
  bool ok = static_cast<bool>(std::getline(std::cin, line));
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  if (!ok) Die("EOF");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace orvane::utils
