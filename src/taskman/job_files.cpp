/*
 * Hands out a closer that passes descriptor and path to utils::CloseFile and returns its result
 * unchanged.
 */
#include "taskman/job_files.h"

#include "utils/files.h"

namespace orvane::taskman {
namespace {

class SystemCloser : public FileCloser {
 public:
  Result<void> Close(int fd, const std::string& path) override {
    return utils::CloseFile(fd, path);
  }
};

}  // namespace

// Each call allocates a new closer, which holds no state.
std::shared_ptr<FileCloser> DefaultFileCloser() { return std::make_shared<SystemCloser>(); }

}  // namespace orvane::taskman
