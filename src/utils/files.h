// File helpers.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "utils/result.h"

namespace orvane::utils {

// Closes fd. A failure ("Failed to close <what>: <reason>") is where a network file system or a
// full disk reports that written data did not reach the file; the descriptor is released
// whatever the outcome, so it is never closed again.
Result<void> CloseFile(int fd, const std::string& what);

// Closes a file that the program owns; a failure to close is a programming error (Panic). For
// start-up, where the process cannot go on without the file; elsewhere use CloseFile.
void CloseOrPanic(std::FILE* f, const std::string& what);
void CloseOrPanic(int fd, const std::string& what);
void CloseOrPanic(std::ofstream& f, const std::string& what);

}  // namespace orvane::utils
