/*
 * Closes each kind of file handle and hands a failure to Panicf, adding the errno text where the
 * closing call sets it.
 */
#include "utils/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/serverlog.h"

namespace orvane::utils {

void CloseOrPanic(std::FILE* f, const std::string& what) {
  if (std::fclose(f) != 0) logging::Panicf("Failed to close %s: %s", what, std::strerror(errno));
}

void CloseOrPanic(int fd, const std::string& what) {
  if (::close(fd) != 0) logging::Panicf("Failed to close %s: %s", what, std::strerror(errno));
}

void CloseOrPanic(std::ofstream& f, const std::string& what) {
  f.close();
  // close() does not clear earlier errors, so a write that failed before also panics here.
  if (f.fail()) logging::Panicf("Failed to close %s", what);
}

}  // namespace orvane::utils
