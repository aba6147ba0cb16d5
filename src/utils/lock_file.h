// An exclusive lock on a file, held for as long as the object lives.
#pragma once

#include <memory>
#include <string>

#include "utils/result.h"

namespace orvane::utils {

// The lock is held by another process; compare with Is(ErrLockHeld).
extern const ErrorKind ErrLockHeld;

class LockFile {
 public:
  // Takes the lock on path (created owner-only when missing) without waiting, and records this
  // process's id in the file. The kernel releases the lock when the process ends, however it
  // ends, so a crash leaves no stale lock behind; child processes do not inherit it. When
  // another process holds it, fails with ErrLockHeld and a text naming that process when the
  // file tells ("held by process 1234"); other failures carry the system's reason.
  static Result<std::unique_ptr<LockFile>> TryLock(const std::string& path);

  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvane::utils
