#include "utils/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/serverlog.h"
#include "utils/fd.h"

namespace orvane::utils {

Result<void> CloseFile(int fd, const std::string& what) {
  // Never retried, not even when interrupted: Linux releases the descriptor in every case, and
  // a second close could hit a descriptor that another thread opened meanwhile.
  if (::close(fd) != 0) return Fail(ErrnoError("Failed to close " + what, errno));
  return {};
}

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
