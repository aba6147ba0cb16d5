// Runs a program to completion and collects its exit status and output.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane::e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// env entries "NAME=value" are added to the inherited environment. Standard input is /dev/null,
// or a pipe that carries `input` and then ends (at most the pipe's buffer, 64 KiB).
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::optional<std::string>& input = std::nullopt);

// A line typed at a terminal once the prompt has appeared on its screen.
struct TerminalTurn {
  std::string prompt;
  std::string typed;  // without the line end
};

// Runs a program as a person at a terminal would: a new pseudo-terminal is its standard input,
// output and error, and each turn's line is typed when its prompt shows (after the previous
// turn's). `out` holds all that the screen showed, `err` stays empty. A program still running
// after two minutes is killed (status -1).
RunResult RunOnTerminal(const std::vector<std::string>& argv,
                        const std::vector<TerminalTurn>& turns,
                        const std::vector<std::string>& env = {});
// Runs a program whose output goes to a new pseudo-terminal in raw mode, so that the screen
// compares as written (no line-end translation); nothing is typed. As RunOnTerminal otherwise.
RunResult RunOnScreen(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {});

}  // namespace orvane::e2e
