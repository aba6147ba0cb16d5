// File descriptors: ownership, whole writes and reads, errno errors.
//
// A component of its own with no dependencies, so that logging (which utils depends on) can
// use it too.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "utils/result.h"

namespace orvane::utils {

// Owns one file descriptor and closes it when destroyed; -1 holds none. A failing close is
// ignored: where it matters (a file just written) release() the descriptor and check close.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// "<what>: <the system's text for err>"; the system's text alone when what is empty.
Error ErrnoError(std::string_view what, int err);

// Writes all of data, retrying interrupted and short writes. Blocks on a blocking descriptor;
// a non-blocking one that would block fails. The error reads ErrnoError(what, errno).
Result<void> WriteAll(int fd, std::string_view data, std::string_view what = "write");

// One read(2) of up to n bytes, retried when interrupted; 0 at the end of the input.
Result<size_t> ReadSome(int fd, void* buf, size_t n, std::string_view what = "read");

// Reads until buf holds n bytes or the input ends; the bytes read (fewer than n: the end).
Result<size_t> ReadFull(int fd, void* buf, size_t n, std::string_view what = "read");

}  // namespace orvane::utils
