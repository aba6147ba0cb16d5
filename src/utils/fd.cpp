/*
 * Loops over write(2) and read(2) until the bytes are moved, the input ends or a real error turns
 * errno into an Error. ReadFull goes through ReadSome, which does the EINTR retry for both.
 */
#include "utils/fd.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace orvane::utils {

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write that returns -1 has taken no bytes, so data still starts at the right
      // place.
      if (errno == EINTR) continue;
      return Fail(ErrnoError(what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadSome(int fd, void* buf, size_t n, std::string_view what) {
  while (true) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(ErrnoError(what, errno));
  }
}

Result<size_t> ReadFull(int fd, void* buf, size_t n, std::string_view what) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    Result<size_t> m = ReadSome(fd, p + got, n - got, what);
    if (!m) return Fail(m.error());
    // End of input is no error: asking for 4 with only "e" left returns 1.
    if (*m == 0) break;
    got += *m;
  }
  return got;
}

}  // namespace orvane::utils
