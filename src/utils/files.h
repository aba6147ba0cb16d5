// File helpers.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace orvane::utils {

// Closes a file that the program owns; a failure to close is a programming error (Panic).
void CloseOrPanic(std::FILE* f, const std::string& what);
void CloseOrPanic(int fd, const std::string& what);
void CloseOrPanic(std::ofstream& f, const std::string& what);

}  // namespace orvane::utils
