#include "taskman/taskman.h"
#include "taskman/lookup.h"
#include "taskman/warm_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "logging/serverlog.h"
#include "utils/files.h"
#include "utils/text.h"

namespace orvane::taskman {

const ErrorKind StatusUpdateFailure{"Failed to update job status"};
const ErrorKind JobQueueFull{"Job queue is full"};
const ErrorKind NoSuchTask{"No such task"};
const ErrorKind TaskMaxSizeExceeded{"Task is too large"};
const ErrorKind JobTimeoutError{"The job timed out"};
const ErrorKind InvalidSolutionFormatRequested{"Invalid solution format requested"};
const ErrorKind UnexpectedMessage{"Unexpected message from zelvikpipe"};
const ErrorKind InvalidContentType{"Invalid or missing content type"};
const ErrorKind BodyReadFailure{"Failed to read the problem"};

Error MakeError(const ErrorKind& kind) { return Error(kind, kind.name); }

namespace {

Error ErrnoError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ' ';
    s += v[i];
  }
  return s + "]";
}

namespace {

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Writes all of buf to fd.
Result<void> WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Takes back a submission that did not complete: its record and its directory.
void DiscardJob(const models::Job& job, const std::string& dir) {
  if (auto d = job.Delete(); !d) {
    logging::Warningf("Failed to remove the record of job %d: %v", job.ID, d.error());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

TaskManager::TaskManager(const configuration::Configuration& config,
                         std::shared_ptr<ProcessLauncher> launcher)
    : zelvikpipeArgs_(SolverArgs(config.Tasks)),
      baseDir_(config.Paths.TaskBaseDir),
      numWorkers_(config.Tasks.NumWorkers),
      paths_(config.Paths),
      tasks_(config.Tasks),
      queueCapacity_(config.Tasks.QueueCapacity),
      jobTimeout_(config.Tasks.SolveTimeout),
      max_task_size_(config.Tasks.TaskSizeLimit),
      solverThreads_(config.Tasks.SolverThreadLimit),
      formats_(config.Tasks.Formats),
      launcher_(launcher ? std::move(launcher) : NewWarmLauncher(DefaultLauncher())) {}

TaskManager::~TaskManager() { Shutdown(); }

Result<void> TaskManager::StartServing() {
  {
    MutexLock lock(&mux_);
    if (serving_ || stopping_) return {};
    serving_ = true;
  }
  for (std::int64_t i = 0; i < numWorkers_; ++i) {
    workers_.emplace_back([this] { serveJobQueue(); });
  }
  return {};
}

void TaskManager::Shutdown() {
  std::vector<std::shared_ptr<TaskItem>> running;
  std::deque<std::shared_ptr<TaskItem>> queued;
  {
    MutexLock lock(&mux_);
    stopping_ = true;
    for (auto& [id, item] : runningTasks_) running.push_back(item);
    queued.swap(jobQueue_);
    for (auto& item : queued) queuedTasks_.erase(item->id);
  }
  queue_cv_.SignalAll();
  for (auto& item : queued) {
    models::UpdateJobState(item->id, models::JobStateEnqueued, models::JobStateFailed);
    item->solve_done.Signal();
  }
  for (auto& item : running) {
    item->abandoned = true;
    item->ctx->Cancel();
  }
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
  if (housekeeper_.joinable()) {
    housekeeper_.request_stop();
    housekeeper_.join();
  }
}

std::string TaskManager::jobDirOf(const database::UUID& code) const {
  return (std::filesystem::path(baseDir_) / code.String()).string();
}

std::optional<std::string> TaskManager::solverDir(const std::string& ver) const {
  auto it = paths_.ZelvikDict.find(configuration::Ver3FromString(ver, -1));
  if (it == paths_.ZelvikDict.end()) return std::nullopt;
  return it->second;
}

SubmitResult TaskManager::Submit(const models::User& user, std::string_view contentType,
                                 std::string_view contentLength, std::string_view reqVer,
                                 std::string_view name, std::string_view remoteAddr,
                                 BodyReader& r) {
  SubmitResult out;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };

  std::vector<std::string> parts = Split(contentType, '/');
  if (parts.size() != 2 || parts[0] != "application") {
    logging::Debugf("Invalid content type, parts: %s", ListText(parts));
    return fail(MakeError(InvalidContentType));
  }
  if (!formats_.empty()) {
    std::string type(contentType.substr(0, contentType.find('+')));
    if (std::find(formats_.begin(), formats_.end(), type) == formats_.end()) {
      logging::Debugf("Problem type %s is not among the accepted formats", type);
      return fail(MakeError(InvalidContentType));
    }
  }

  std::optional<configuration::Ver3> ver = paths_.SelectZelvikVer(reqVer);
  if (!ver) return fail(Error(logging::Sprintf("Failed to select ZELVIK (%v)", reqVer)));
  out.gotVer = ver->String();

  if (max_task_size_ > 0) {
    std::optional<std::int64_t> declared = ParseDecimal(contentLength);
    if (declared && *declared > max_task_size_) return fail(MakeError(TaskMaxSizeExceeded));
  }

  auto fileName = ProblemFileName(contentType);
  if (!fileName) return fail(fileName.error());

  models::Job job;
  job.Name = std::string(name);
  job.RemoteAddress = std::string(remoteAddr);
  job.ContentType = std::string(contentType);
  job.FileName = *fileName;
  job.ZelvikVer = out.gotVer;
  job.UserID = user.ID;
  auto created = job.Create();
  if (!created) return fail(created.error());
  job = std::move(*created);
  out.code = job.Code;
  out.tid = job.ID;

  // From here on a failed submission takes its record and directory back: a job whose problem
  // file is missing or cut short must not look like a valid submission.
  const std::string dir = jobDirOf(job.Code);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    Error e = ErrnoError("Failed to create the job directory " + dir, errno);
    DiscardJob(job, dir);
    return fail(e);
  }
  const std::string path = (std::filesystem::path(dir) / *fileName).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = ErrnoError("Failed to create the problem file " + path, errno);
    DiscardJob(job, dir);
    return fail(e);
  }

  static constexpr size_t kCopyBuffer = 64 * 1024;
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  std::int64_t total = 0;
  std::optional<Error> err;
  while (true) {
    size_t want = kCopyBuffer;
    if (max_task_size_ > 0) {
      std::int64_t left = max_task_size_ - total;
      if (left <= 0) {
        err = MakeError(TaskMaxSizeExceeded);
        break;
      }
      want = static_cast<size_t>(std::min<std::int64_t>(left, kCopyBuffer));
    }
    auto n = r.Read(buf.get(), want);
    if (!n) {
      err = Error(BodyReadFailure, "Failed to read the problem: " + n.error().text());
      break;
    }
    if (*n == 0) break;
    if (auto w = WriteAll(fd, buf.get(), *n); !w) {
      err = Error("Failed to write the problem file: " + w.error().text());
      break;
    }
    total += static_cast<std::int64_t>(*n);
  }
  utils::CloseOrPanic(fd, path);
  if (err) {
    DiscardJob(job, dir);
    return fail(*err);
  }

  job.FileSize = total;
  if (auto u = job.UpdateFilesize(); !u) {
    logging::Warningf("Failed to store the size of job %d: %v", job.ID, u.error());
  }
  return out;
}

Result<std::shared_ptr<TaskItem>> TaskManager::solveBackground(std::uint64_t id, msgio::Sink* resp,
                                                               CallbackFlags cbflags,
                                                               const std::string& useZelvik) {
  using models::JobStateEnqueued;
  using models::JobStateInitial;
  if (!models::UpdateJobState(id, JobStateInitial, JobStateEnqueued)) {
    return Fail(MakeError(StatusUpdateFailure));
  }
  auto job = models::FindJob(JobWithID(id));
  if (!job) {
    models::UpdateJobState(id, JobStateEnqueued, JobStateInitial);
    return Fail(job.error());
  }
  auto item = std::make_shared<TaskItem>();
  item->id = id;
  item->contentType = job->ContentType;
  item->fileName = job->FileName;
  item->useZelvikVer = useZelvik;
  item->jobDir = jobDirOf(job->Code);
  item->cbflags = cbflags;
  item->respstream = resp;

  {
    MutexLock lock(&mux_);
    queuedTasks_[id] = item;
    // Like a channel of that capacity: a worker that is waiting takes the item at once.
    if (!stopping_ && static_cast<std::int64_t>(jobQueue_.size()) < queueCapacity_ + waiting_) {
      jobQueue_.push_back(item);
      queue_cv_.Signal();
      return item;
    }
    logging::Warningf("Job queue is full: %d of %d queued, %d running", jobQueue_.size(),
                      queueCapacity_, runningTasks_.size());
    queuedTasks_.erase(id);
  }
  models::UpdateJobState(id, JobStateEnqueued, JobStateInitial);
  return Fail(MakeError(JobQueueFull));
}

Result<std::shared_ptr<TaskItem>> TaskManager::SolveBackground(std::uint64_t id,
                                                               const std::string& useZelvik) {
  return solveBackground(id, nullptr, CBFlags_None, useZelvik);
}

Result<void> TaskManager::SolveWithCallbacks(std::uint64_t id, msgio::Sink& resp,
                                             CallbackFlags cbflags, const std::string& useZelvik) {
  auto item = solveBackground(id, &resp, cbflags, useZelvik);
  if (!item) return Fail(item.error());
  (*item)->solve_done.Wait();
  return {};
}

Result<void> TaskManager::SolveAndWait(std::uint64_t id, Duration timeout,
                                       const std::string& useZelvik) {
  auto queued = solveBackground(id, nullptr, CBFlags_None, useZelvik);
  if (!queued) return Fail(queued.error());
  TaskItem& item = **queued;
  if (timeout.count() <= 0) {
    item.solve_done.Wait();
    return {};
  }
  if (item.solve_done.WaitFor(timeout)) return {};
  std::function<void()> cancel;
  {
    MutexLock lock(&item.mux);
    cancel = item.cancel_func;
  }
  if (cancel) cancel();
  if (item.solve_done.WaitFor(timeout / 10)) return {};
  return Fail(MakeError(JobTimeoutError));
}

void TaskManager::serveJobQueue() {
  while (true) {
    std::shared_ptr<TaskItem> item;
    {
      MutexLock lock(&mux_);
      ++waiting_;
      while (jobQueue_.empty() && !stopping_) queue_cv_.Wait();
      --waiting_;
      if (stopping_) return;
      item = jobQueue_.front();
      jobQueue_.pop_front();
      queuedTasks_.erase(item->id);
      runningTasks_[item->id] = item;
      item->mux.Lock();
    }
    if (!models::UpdateJobState(item->id, models::JobStateEnqueued, models::JobStateStarted)) {
      item->mux.Unlock();
      logging::Warningf("Failed to start job %s", item->jobDir);
      MutexLock lock(&mux_);
      runningTasks_.erase(item->id);
      item->solve_done.Signal();
      continue;
    }
    item->last_cpusepct = static_cast<std::int32_t>(solverThreads_ * 100);
    runTask(*item);
    // A run that ended without a recorded result must not look as if it still ran.
    models::UpdateJobState(item->id, models::JobStateRunning, models::JobStateFailed);
    MutexLock lock(&mux_);
    killAndWait(*item);
    runningTasks_.erase(item->id);
    item->solve_done.Signal();
  }
}

void TaskManager::killAndWait(TaskItem& item) {
  MutexLock lock(&item.mux);
  item.ctx->Disarm();
  if (!item.p) return;
  item.p->Kill();
  item.p->Wait();
  // The child is gone, so its output has ended and the channel's reader thread can finish.
  item.sio.reset();
  item.p.reset();
}

Result<void> TaskManager::Stop(std::uint64_t id) {
  std::shared_ptr<TaskItem> item;
  {
    MutexLock lock(&mux_);
    auto it = runningTasks_.find(id);
    if (it == runningTasks_.end()) return {};
    item = it->second;
  }
  MutexLock lock(&item->mux);
  if (!item->sio) return {};
  if (auto r = item->sio->NewMessage(); !r) return r;
  if (auto w = item->sio->Write("stop\n\n"); !w.ok()) return Fail(*w.err);
  return item->sio->EndMessage();
}

Result<void> TaskManager::Delete(std::uint64_t id) {
  if (auto s = Stop(id); !s) return s;
  // A job the manager still holds is taken out first: a queued one leaves the queue, a running
  // one has its solver killed and reaped, so that nothing writes into the directory below.
  std::shared_ptr<TaskItem> running;
  {
    MutexLock lock(&mux_);
    if (auto q = queuedTasks_.find(id); q != queuedTasks_.end()) {
      std::shared_ptr<TaskItem> item = q->second;
      queuedTasks_.erase(q);
      std::erase(jobQueue_, item);
      item->solve_done.Signal();
    } else if (auto r = runningTasks_.find(id); r != runningTasks_.end()) {
      running = r->second;
    }
  }
  if (running) {
    running->abandoned = true;
    running->ctx->Cancel();
    running->solve_done.Wait();
  }
  auto job = models::FindJob(JobWithID(id));
  if (!job) return Fail(job.error());
  if (auto d = job->Delete(); !d) return d;
  std::error_code ec;
  std::filesystem::remove_all(jobDirOf(job->Code), ec);
  return {};
}

Stats TaskManager::GetStats() {
  Stats s;
  MutexLock lock(&mux_);
  for (auto& [id, item] : runningTasks_) {
    s.cpuloadpct += item->last_cpusepct.load();
    s.memloadkb += item->last_memusekb.load();
  }
  s.queued = static_cast<std::int64_t>(queuedTasks_.size());
  s.running = static_cast<std::int64_t>(runningTasks_.size());
  return s;
}

Result<void> FailLeftoverJobs() {
  for (models::JobState state :
       {models::JobStateEnqueued, models::JobStateStarted, models::JobStateRunning}) {
    while (true) {
      auto job = models::FindJob(JobInState(state));
      if (!job) {
        if (job.error().Is(database::ErrRecordNotFound)) break;
        return Fail(job.error());
      }
      if (!models::UpdateJobState(job->ID, state, models::JobStateFailed)) {
        return Fail(MakeError(StatusUpdateFailure));
      }
      // The message is stored with the result, which marks the job completed; nothing else
      // runs during start-up, so moving it straight back to failed hides that step.
      job->RuntimeNS = 0;
      job->Response.clear();
      job->TerminationCode.clear();
      job->Message = "Server restarted";
      if (auto u = job->UpdateResult(); !u) return u;
      if (!models::UpdateJobState(job->ID, models::JobStateCompleted, models::JobStateFailed)) {
        return Fail(MakeError(StatusUpdateFailure));
      }
      logging::Infof("Job %d was left in state %d by an earlier run: failed", job->ID,
                     static_cast<int>(state));
    }
  }
  return {};
}

}  // namespace orvane::taskman
