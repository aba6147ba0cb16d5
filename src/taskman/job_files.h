// The closing of the files in job directories (problems, solver logs, solutions), behind a small
// interface so that tests can make a close fail as a full disk or a network file system does.
#pragma once

#include <memory>
#include <string>

#include "utils/result.h"

namespace orvane::taskman {

class FileCloser {
 public:
  virtual ~FileCloser() = default;
  // Closes fd, which is released whatever the outcome; the error names path and the reason.
  virtual Result<void> Close(int fd, const std::string& path) = 0;
};

// Closes with close(2).
std::shared_ptr<FileCloser> DefaultFileCloser();

}  // namespace orvane::taskman
