// What a run left in the job directory, read back for clients: the solution (converted by the
// solver's resform when needed) and the solver log from an offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "database/models/job_model.h"
#include "logging/serverlog.h"
#include "taskman/lookup.h"
#include "taskman/taskman.h"
#include "utils/fd.h"

namespace orvane::taskman {
namespace {

constexpr char kStoredFormat[] = "application/x-zelvik-b+zstd";

using utils::ErrnoError;
using utils::ReadSome;

// The stored solution file as it is.
class FileReadCloser : public ReadCloser {
 public:
  FileReadCloser(int fd, std::string path, std::shared_ptr<FileCloser> files)
      : fd_(fd), path_(std::move(path)), files_(std::move(files)) {}
  // An owner that did not close it has no use for the outcome: it is only logged.
  ~FileReadCloser() override {
    if (auto c = FileReadCloser::Close(); !c) logging::Warningf("%v", c.error());
  }
  Result<size_t> Read(void* buf, size_t n) override {
    if (fd_ < 0) return Fail("read of a closed file");
    return ReadSome(fd_, buf, n);
  }
  Result<void> Close() override {
    if (fd_ < 0) return {};
    return files_->Close(std::exchange(fd_, -1), path_);
  }

 private:
  int fd_;
  std::string path_;
  std::shared_ptr<FileCloser> files_;
};

// The output of a running converter. Closing it kills the converter if it still runs; nobody
// looks at its exit status: a converter that fails simply delivers less or nothing.
class SubprocessReadCloser : public ReadCloser {
 public:
  explicit SubprocessReadCloser(std::unique_ptr<SolverProcess> p) : p_(std::move(p)) {}
  ~SubprocessReadCloser() override { (void)SubprocessReadCloser::Close(); }
  Result<size_t> Read(void* buf, size_t n) override {
    if (!p_) return Fail("read of a closed converter");
    return ReadSome(p_->StdoutFd(), buf, n);
  }
  Result<void> Close() override {
    if (!p_) return {};
    p_->Kill();
    p_->Wait();
    p_.reset();
    return {};
  }

 private:
  std::unique_ptr<SolverProcess> p_;
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> TaskManager::SolutionReader(std::uint64_t id,
                                                                std::string_view fmt) {
  auto job = models::FindJob(db_, JobWithIDInState(id, models::JobStateCompleted));
  if (!job) return Fail(job.error());
  Result<std::string> dir = solverDir(job->ZelvikVer);
  if (!dir) return Fail("Failed to retrieve selected ZELVIK");
  const std::string path = (std::filesystem::path(jobDirOf(job->Code)) / "solution.b.zst").string();

  if (fmt == kStoredFormat) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open " + path, errno));
    return std::unique_ptr<ReadCloser>(std::make_unique<FileReadCloser>(fd, path, files_));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  auto output = ConverterOutputName(fmt);
  if (!output) return Fail(output.error());
  const std::string resform = (std::filesystem::path(*dir) / "resform").string();
  std::vector<std::string> args{path, *output};
  const std::string check =
      (std::filesystem::path(jobDirOf(job->Code)) / kSolutionCheckFile).string();
  if (::access(check.c_str(), F_OK) == 0) args.push_back(check);
  auto p = launcher_->Start(resform, args, false);
  if (!p) return Fail(p.error());
  return std::unique_ptr<ReadCloser>(std::make_unique<SubprocessReadCloser>(std::move(*p)));
}

std::string TaskManager::SolutionCheck(const database::UUID& code) const {
  std::ifstream in(std::filesystem::path(jobDirOf(code)) / kSolutionCheckFile);
  std::string line;
  if (!std::getline(in, line)) return "";
  // The solver's words go into a response header: nothing but printable ASCII may pass.
  for (char ch : line) {
    if (ch < 0x20 || ch > 0x7e) return "";
  }
  return line;
}

Result<std::int64_t> TaskManager::LogFrom(std::uint64_t id, std::int64_t offset, msgio::Sink& dst,
                                          const std::function<void(std::int64_t)>& infofunc) {
  auto job = models::FindJob(db_, JobWithID(id));
  if (!job) return Fail(MakeError(NoSuchTask));
  const std::string path = (std::filesystem::path(jobDirOf(job->Code)) / "solver.log").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;  // no run has started yet

  Result<std::int64_t> result = 0;
  off_t pos = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (pos < 0) {
    result = Fail(ErrnoError("seek in solver log", errno));
  } else {
    infofunc(static_cast<std::int64_t>(pos));
    // Up to the end as it is now: the worker may still be appending.
    char buf[8192];
    std::int64_t total = 0;
    while (true) {
      auto n = ReadSome(fd, buf, sizeof buf);
      if (!n) {
        result = Fail(n.error());
        break;
      }
      if (*n == 0) {
        result = total;
        break;
      }
      if (auto w = dst.Write(buf, *n); !w) {
        result = Fail(w.error());
        break;
      }
      total += static_cast<std::int64_t>(*n);
    }
  }
  if (auto c = files_->Close(fd, path); !c && result) result = Fail(c.error());
  return result;
}

}  // namespace orvane::taskman
