#include "taskman/taskman.h"
#include "taskman/launchers/slurm_launcher.h"
#include "taskman/lookup.h"
#include "taskman/warm_launcher.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "database/connection.h"
#include "database/models/job_model.h"
#include "logging/serverlog.h"
#include "solverproto/message.h"
#include "solverproto/vocabulary.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace orvane::taskman {

const ErrorKind StatusUpdateFailure{"Failed to update job status"};
const ErrorKind JobQueueFull{"Job queue is full"};
const ErrorKind ServerStopping{"Server is stopping"};
const ErrorKind NoSuchTask{"No such task"};
const ErrorKind TaskMaxSizeExceeded{"Task is too large"};
const ErrorKind JobTimeoutError{"The job timed out"};
const ErrorKind InvalidSolutionFormatRequested{"Invalid solution format requested"};
const ErrorKind UnexpectedMessage{"Unexpected message from zelvikpipe"};
const ErrorKind InvalidContentType{"Invalid or missing content type"};
const ErrorKind BodyReadFailure{"Failed to read the problem"};
const ErrorKind JobRecordFailure{"The job's record could not be read or written"};

Error MakeError(const ErrorKind& kind) { return Error(kind, kind.name); }

bool IsServerFailureCode(std::string_view response) {
  for (std::string_view code :
       {kResSolverProcess, kResServerIo, kResServerStopped, kResHardTimeout}) {
    if (response == code) return true;
  }
  return false;
}

std::string ExitText(const process::ExitStatus& status) {
  if (status.signal == 0) return "exited with status " + std::to_string(status.code);
  std::string text = "was killed by signal " + std::to_string(status.signal);
  if (const char* abbrev = ::sigabbrev_np(status.signal)) {
    text += std::string(" (SIG") + abbrev + ")";
  }
  return text;
}

Result<bool> RecordFailure(database::Connection& db, std::uint64_t id, models::JobState from,
                           const JobFailure& failure) {
  models::Job job;
  job.ID = id;
  job.RuntimeNS = failure.runtime_ns;
  job.Response = failure.response;
  job.Message = failure.message;
  Result<bool> owned = job.UpdateFailure(db, from);
  if (!owned) {
    logging::Errorf("Job %d failed (%s): %s; the database did not take it: %v", id,
                    failure.response, failure.message, owned.error());
    return owned;
  }
  if (*owned) logging::Warningf("Job %d failed (%s): %s", id, failure.response, failure.message);
  return owned;
}

JobFailure StoppedBeforeStart() {
  return {kResUnknown, "The job was stopped before it started", 0, solverproto::kTrmStopped};
}

Result<bool> RecordStoppedBeforeStart(database::Connection& db, std::uint64_t id,
                                      models::JobState from) {
  const JobFailure stopped = StoppedBeforeStart();
  models::Job job;
  job.ID = id;
  job.RuntimeNS = stopped.runtime_ns;
  job.Response = stopped.response;
  job.TerminationCode = stopped.termination;
  job.Message = stopped.message;
  return job.UpdateResultFrom(db, from);
}

namespace {

using utils::ErrnoError;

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

// Seconds for the job lines of the log: "0.056s".
std::string SecondsText(std::chrono::steady_clock::duration d) {
  return logging::Sprintf("%.3fs", std::chrono::duration<double>(d).count());
}

// The owner's user name for the job lines of the log; the number when it cannot be read.
std::string OwnerName(database::Connection& db, std::uint64_t user_id) {
  models::UserQueryAttributes query;
  query.ID = user_id;
  if (auto user = models::FindUser(db, query)) return user->Username;
  return "#" + std::to_string(user_id);
}

// Takes back a submission that did not complete: its record and its directory.
void DiscardJob(database::Connection& db, const models::Job& job, const std::string& dir) {
  if (auto d = job.Delete(db); !d) {
    logging::Warningf("Failed to remove the record of job %d: %v", job.ID, d.error());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// One waiting solver process per worker at most: a worker takes one job at a time.
std::size_t ReadySolverCount(const configuration::TasksSettings& tasks) {
  return static_cast<std::size_t>(
      std::max<std::int64_t>(0, std::min(tasks.NumWorkers, tasks.ReadySolvers)));
}

// Steps started ahead would each hold a cluster allocation while idle, so the Slurm launcher
// starts every step for its job (Tasks.ReadySolvers does not apply to it).
std::shared_ptr<ProcessLauncher> LauncherFor(const configuration::Configuration& config) {
  if (config.Tasks.Launcher == "slurm") {
    return NewSlurmLauncher(SlurmStepSettingsFrom(config), DefaultLauncher());
  }
  return NewWarmLauncher(DefaultLauncher(), ReadySolverCount(config.Tasks));
}

}  // namespace

// The job's last line in the log: its outcome as recorded. The job's number stands for it;
// its code is the job token, which must not reach the log.
void TaskManager::logFinished(const TaskItem& item,
                              std::chrono::steady_clock::time_point started) const {
  const auto now = std::chrono::steady_clock::now();
  std::string state = "unknown", res, trm;
  if (auto result = models::FindJobResult(db_, JobWithID(item.id_))) {
    state = result->State == models::JobStateFailed ? "failed" : "completed";
    res = result->Response;
    trm = result->TerminationCode;
  } else if (item.failure_) {
    res = item.failure_->response;
  }
  // Failed jobs count where their failure is recorded.
  if (metrics_) metrics_->RunEnded(now - started);
  if (metrics_ && state == "completed") metrics_->JobCompleted(res, trm);
  logging::Infof("Job finished: job=%d user=%q size=%d state=%s res=%s trm=%s wait=%s run=%s",
                 item.id_, item.owner_, item.size_, state, res.empty() ? "-" : res,
                 trm.empty() ? "-" : trm, SecondsText(started - item.queued_at_),
                 SecondsText(now - started));
}

TaskManager::TaskManager(database::Connection& db, const configuration::Configuration& config,
                         std::shared_ptr<ProcessLauncher> launcher)
    : db_(db),
      zelvikpipeArgs_(SolverArgs(config.Tasks)),
      baseDir_(config.Paths.TaskBaseDir),
      numWorkers_(config.Tasks.NumWorkers),
      paths_(config.Paths),
      tasks_(config.Tasks),
      node_(config.Cluster.NodeName),
      queueCapacity_(config.Tasks.QueueCapacity),
      jobTimeout_(config.Tasks.SolveTimeout),
      stopGrace_(config.Tasks.StopGracePeriod),
      hardGrace_(config.Tasks.HardTimeoutGrace),
      max_task_size_(config.Tasks.TaskSizeLimit),
      solverThreads_(config.Tasks.SolverThreadLimit),
      formats_(config.Tasks.Formats),
      launcher_(launcher ? std::move(launcher) : LauncherFor(config)) {}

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

void TaskManager::BeginShutdown() {
  std::vector<std::shared_ptr<TaskItem>> running;
  std::deque<std::shared_ptr<TaskItem>> queued;
  {
    MutexLock lock(&mux_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [id, item] : runningTasks_) running.push_back(item);
    queued.swap(jobQueue_);
    for (auto& item : queued) queuedTasks_.erase(item->id_);
    // Armed before anything below can block on a job's lock: the kill also frees a worker
    // stuck in a write to its solver.
    graceTimer_ = timers_.Schedule(stopGrace_, [this] { killRunning(); });
  }
  queue_cv_.SignalAll();
  const JobFailure stopped{kResServerStopped, "Server stopped"};
  for (auto& item : queued) {
    failJob(item->id_, models::JobStateEnqueued, stopped);
    item->failure_ = stopped;
    item->solve_done_.Signal();
  }
  for (auto& item : running) {
    if (auto r = requestStop(*item); !r) {
      logging::Debugf("Job %d: could not ask the solver to stop: %v", item->id_, r.error());
    }
  }
}

void TaskManager::killRunning() {
  MutexLock lock(&mux_);
  for (auto& [id, item] : runningTasks_) {
    item->abort_cause_ = AbortCause::kServerStopped;
    item->cancel_.request_stop();
  }
}

void TaskManager::Shutdown() {
  BeginShutdown();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
  process::TimerService::Handle timer;
  {
    MutexLock lock(&mux_);
    timer = std::move(graceTimer_);
  }
  timer.Cancel();
  if (housekeeper_.joinable()) {
    housekeeper_.request_stop();
    housekeeper_.join();
  }
  retryFailures();
  MutexLock lock(&mux_);
  for (const PendingFailure& p : pendingFailures_) {
    logging::Errorf(
        "Job %d stays active in the database, which did not take its failure (%s: %s); "
        "the next start of the server fails it",
        p.id, p.failure.response, p.failure.message);
  }
  pendingFailures_.clear();
}

void TaskManager::failJob(std::uint64_t id, models::JobState from, JobFailure failure) {
  Result<bool> recorded = RecordFailure(db_, id, from, failure);
  if (recorded && *recorded && metrics_) metrics_->JobFailed(failure.response);
  if (recorded) return;
  MutexLock lock(&mux_);
  pendingFailures_.push_back({id, from, std::move(failure)});
}

void TaskManager::retryFailures() {
  // Each failure stays listed until it is recorded (or found to be no longer ours), so that a
  // look at the list never misses one that is being recorded.
  std::vector<PendingFailure> pending;
  {
    MutexLock lock(&mux_);
    pending = pendingFailures_;
  }
  for (const PendingFailure& p : pending) {
    Result<bool> recorded = RecordFailure(db_, p.id, p.from, p.failure);
    if (!recorded) continue;
    if (*recorded && metrics_) metrics_->JobFailed(p.failure.response);
    MutexLock lock(&mux_);
    auto it =
        std::find_if(pendingFailures_.begin(), pendingFailures_.end(),
                     [&](const PendingFailure& q) { return q.id == p.id && q.from == p.from; });
    if (it != pendingFailures_.end()) pendingFailures_.erase(it);
  }
}

size_t TaskManager::PendingFailures() {
  MutexLock lock(&mux_);
  return pendingFailures_.size();
}

std::string TaskManager::jobDirOf(const database::UUID& code) const {
  return (std::filesystem::path(baseDir_) / code.String()).string();
}

std::string TaskManager::ProblemPath(const database::UUID& code, std::string_view file_name) const {
  return (std::filesystem::path(jobDirOf(code)) / file_name).string();
}

Result<std::string> TaskManager::solverDir(const std::string& ver) const {
  auto it = paths_.ZelvikDict.find(configuration::Ver3FromString(ver, -1));
  if (it == paths_.ZelvikDict.end()) {
    return Fail("Solver version " + ver + " is not installed on the server");
  }
  return it->second;
}

Result<Submission> TaskManager::Submit(const models::User& user, std::string_view contentType,
                                       std::string_view contentLength, std::string_view reqVer,
                                       std::string_view name, std::string_view remoteAddr,
                                       BodyReader& r) {
  Submission out;

  std::vector<std::string> parts = Split(contentType, '/');
  if (parts.size() != 2 || parts[0] != "application") {
    logging::Debugf("Invalid content type, parts: %s", ListText(parts));
    return Fail(MakeError(InvalidContentType));
  }
  if (!formats_.empty()) {
    std::string type(contentType.substr(0, contentType.find('+')));
    if (std::find(formats_.begin(), formats_.end(), type) == formats_.end()) {
      logging::Debugf("Problem type %s is not among the accepted formats", type);
      return Fail(MakeError(InvalidContentType));
    }
  }

  std::optional<configuration::Ver3> ver = paths_.SelectZelvikVer(reqVer);
  if (!ver) return Fail(Error(logging::Sprintf("Failed to select ZELVIK (%v)", reqVer)));
  out.gotVer = ver->String();

  if (max_task_size_ > 0) {
    std::optional<std::int64_t> declared = ParseDecimal(contentLength);
    if (declared && *declared > max_task_size_) return Fail(MakeError(TaskMaxSizeExceeded));
  }

  auto fileName = ProblemFileName(contentType);
  if (!fileName) return Fail(fileName.error());

  models::Job job;
  job.Name = std::string(name);
  job.RemoteAddress = std::string(remoteAddr);
  job.ContentType = std::string(contentType);
  job.FileName = *fileName;
  job.ZelvikVer = out.gotVer;
  job.UserID = user.ID;
  job.Node = node_;
  auto created = job.Create(db_);
  if (!created) return Fail(created.error());
  job = std::move(*created);
  out.code = job.Code;
  out.tid = job.ID;

  // From here on a failed submission takes its record and directory back: a job whose problem
  // file is missing or cut short must not look like a valid submission.
  const std::string dir = jobDirOf(job.Code);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    Error e = ErrnoError("Failed to create the job directory " + dir, errno);
    DiscardJob(db_, job, dir);
    return Fail(e);
  }
  const std::string path = (std::filesystem::path(dir) / *fileName).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = ErrnoError("Failed to create the problem file " + path, errno);
    DiscardJob(db_, job, dir);
    return Fail(e);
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
    if (auto w = utils::WriteAll(fd, {buf.get(), *n}); !w) {
      err = Error("Failed to write the problem file: " + w.error().text());
      break;
    }
    total += static_cast<std::int64_t>(*n);
  }
  // The close may be the first to say that the problem did not reach the disk.
  if (auto c = files_->Close(fd, path); !c && !err) {
    err = Error("Failed to store the problem: " + c.error().text());
  }
  if (err) {
    DiscardJob(db_, job, dir);
    return Fail(std::move(*err));
  }

  job.FileSize = total;
  if (auto u = job.UpdateFilesize(db_); !u) {
    logging::Warningf("Failed to store the size of job %d: %v", job.ID, u.error());
  }
  logging::Infof("Job created: job=%d user=%q size=%d type=%q", job.ID, user.Username, total,
                 contentType);
  if (metrics_) metrics_->JobSubmitted();
  return out;
}

Result<std::shared_ptr<TaskItem>> TaskManager::solveBackground(
    std::uint64_t id, msgio::BasicMessageStreamWriter* resp, CallbackFlags cbflags,
    const std::string& useZelvik) {
  using models::JobStateEnqueued;
  using models::JobStateInitial;
  // Read before the job is queued, so that a failed read leaves nothing to take back.
  auto job = models::FindJob(db_, JobWithID(id));
  if (!job) {
    if (job.error().Is(database::ErrRecordNotFound)) return Fail(MakeError(StatusUpdateFailure));
    return Fail(
        Error(JobRecordFailure, logging::Sprintf("Failed to read job %d: %v", id, job.error())));
  }
  Result<bool> enqueued = models::MoveJobState(db_, id, JobStateInitial, JobStateEnqueued);
  if (!enqueued) {
    return Fail(Error(JobRecordFailure,
                      logging::Sprintf("Failed to queue job %d: %v", id, enqueued.error())));
  }
  if (!*enqueued) return Fail(MakeError(StatusUpdateFailure));
  auto item = std::make_shared<TaskItem>();
  item->id_ = id;
  item->contentType_ = job->ContentType;
  item->fileName_ = job->FileName;
  item->useZelvikVer_ = useZelvik;
  item->jobDir_ = jobDirOf(job->Code);
  item->cbflags_ = cbflags;
  item->respstream_ = resp;
  item->owner_ = OwnerName(db_, job->UserID);
  item->size_ = job->FileSize;
  item->queued_at_ = std::chrono::steady_clock::now();

  Error refused = MakeError(JobQueueFull);
  {
    MutexLock lock(&mux_);
    // Like a channel of that capacity: a worker that is waiting takes the item at once.
    if (!stopping_ && static_cast<std::int64_t>(jobQueue_.size()) < queueCapacity_ + waiting_) {
      queuedTasks_[id] = item;
      jobQueue_.push_back(item);
      queue_cv_.Signal();
      return item;
    }
    if (stopping_) {
      refused = MakeError(ServerStopping);
    } else {
      logging::Warningf("Job queue is full: %d of %d queued, %d running", jobQueue_.size(),
                        queueCapacity_, runningTasks_.size());
    }
  }
  // Back to initial: the job can be solved later, and housekeeping may remove it. A job that
  // someone else moved on meanwhile (deleted) is not ours to take back.
  Result<bool> back = models::MoveJobState(db_, id, JobStateEnqueued, JobStateInitial);
  if (!back) {
    // Left enqueued, the job would wait for a worker that never comes.
    const std::string why = refused.text() + ", and the job could not be taken back from the " +
                            "queue: " + back.error().text();
    failJob(id, JobStateEnqueued, {kResServerIo, why});
    return Fail(Error(JobRecordFailure, logging::Sprintf("Job %d: %s", id, why)));
  }
  return Fail(refused);
}

Result<std::shared_ptr<TaskItem>> TaskManager::SolveBackground(std::uint64_t id,
                                                               const std::string& useZelvik) {
  return solveBackground(id, nullptr, CBFlags_None, useZelvik);
}

Result<void> TaskManager::SolveWithCallbacks(std::uint64_t id, msgio::Sink& resp,
                                             CallbackFlags cbflags, const std::string& useZelvik) {
  msgio::BasicMessageStreamWriter writer(resp);
  auto queued = solveBackground(id, &writer, cbflags, useZelvik);
  if (!queued) return Fail(queued.error());
  TaskItem& item = **queued;
  item.solve_done_.Wait();
  // A stream always ends with its outcome: a run that never started, or ended without the
  // solver's final answer, gets its failure as the last message (a message that the failure
  // cut off is ended first).
  if (item.final_relayed_ || writer.state() == msgio::CLOSED) return {};
  JobFailure f = item.failure_.value_or(JobFailure{kResUnknown, "The job ended without a result"});
  if (auto r = writer.NewMessage(); !r) return {};
  const std::string trm = f.termination.empty() ? "" : "trm:" + f.termination + "\n";
  (void)writer.Write("fail\nres:" + f.response + "\n" + trm + "\n" + f.message);
  (void)writer.EndMessage();
  return {};
}

Result<void> TaskManager::SolveAndWait(std::uint64_t id, Duration timeout,
                                       const std::string& useZelvik) {
  auto queued = solveBackground(id, nullptr, CBFlags_None, useZelvik);
  if (!queued) return Fail(queued.error());
  TaskItem& item = **queued;
  if (timeout.count() <= 0) {
    item.solve_done_.Wait();
    return {};
  }
  if (item.solve_done_.WaitFor(timeout)) return {};
  bool armed;
  {
    MutexLock lock(&item.mux_);
    armed = item.deadline_armed_;
  }
  if (armed) {
    timeUp(item);
    if (item.solve_done_.WaitFor(hardGrace_)) return {};
    item.cancel_.request_stop();
  }
  if (item.solve_done_.WaitFor(timeout / 10)) return {};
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
      queuedTasks_.erase(item->id_);
      runningTasks_[item->id_] = item;
    }
    if (taken_hook_) taken_hook_(item->id_);
    Result<bool> started =
        models::MoveJobState(db_, item->id_, models::JobStateEnqueued, models::JobStateStarted);
    if (!started || !*started) {
      if (!started) {
        // The database failed, not a race: the job must not stay queued for ever.
        failJob(item->id_, models::JobStateEnqueued,
                {kResServerIo, "Failed to record the job's start: " + started.error().text()});
      }
      logging::Warningf("Failed to start job %s", item->jobDir_);
      MutexLock lock(&mux_);
      runningTasks_.erase(item->id_);
      item->solve_done_.Signal();
      continue;
    }
    const auto started_at = std::chrono::steady_clock::now();
    logging::Infof("Job started: job=%d user=%q size=%d wait=%s", item->id_, item->owner_,
                   item->size_, SecondsText(started_at - item->queued_at_));
    if (metrics_) metrics_->JobStarted(started_at - item->queued_at_);
    item->last_cpusepct_ = static_cast<std::int32_t>(solverThreads_ * 100);
    if (std::optional<JobFailure> failure = runTask(*item)) {
      failJob(item->id_, models::JobStateRunning, *failure);
      item->failure_ = std::move(*failure);
    } else {
      // The outcome is recorded, or the job is no longer ours. Only the database can have lost
      // an outcome; the job must not look as if it still ran.
      failJob(item->id_, models::JobStateRunning,
              {kResServerIo, "The job ended, but its outcome was not recorded"});
    }
    killAndWait(*item);
    {
      MutexLock lock(&mux_);
      runningTasks_.erase(item->id_);
    }
    logFinished(*item, started_at);
    item->solve_done_.Signal();
  }
}

void TaskManager::killAndWait(TaskItem& item) {
  MutexLock lock(&item.mux_);
  if (!item.p_) return;
  item.p_->Kill();
  item.p_->Wait();
  // The child is gone: nothing reads or writes the channel any more.
  item.sio_.reset();
  item.p_.reset();
}

Result<void> TaskManager::requestStop(TaskItem& item) {
  MutexLock lock(&item.mux_);
  // A step still waiting for its cluster resources has nothing to stop yet: ending it ends the
  // job now rather than after the wait.
  if (item.awaiting_start_ && item.p_) item.p_->Kill();
  return sendStop(item);
}

Result<void> TaskManager::sendStop(TaskItem& item) {
  item.stop_requested_ = true;
  if (!item.solving_ || !item.sio_) return {};
  std::vector<std::pair<std::string, std::string>> headers;
  if (item.time_up_) headers.emplace_back(solverproto::kKeyReason, solverproto::kReasonTime);
  if (auto r = item.sio_->NewMessage(); !r) return r;
  if (auto w = item.sio_->Write(solverproto::FormatMessage(solverproto::kTitleStop, headers, ""));
      !w) {
    return Fail(w.error());
  }
  return item.sio_->EndMessage();
}

void TaskManager::timeUp(TaskItem& item) {
  item.time_up_ = true;
  // Held by the worker while it starts the solver or uploads the problem (no stop can go out
  // then; it sends one after "start", seeing time_up_), or by another stop being written.
  if (!item.mux_.TryLock()) return;
  if (auto r = sendStop(item); !r) {
    logging::Debugf("Job %d: could not ask the solver to stop: %v", item.id_, r.error());
  }
  item.mux_.Unlock();
}

std::optional<JobFailure> TaskManager::endStoppedBeforeStart(TaskItem& item,
                                                             models::JobState from) {
  Result<bool> recorded = RecordStoppedBeforeStart(db_, item.id_, from);
  if (!recorded) {
    return JobFailure{kResServerIo,
                      "The job was stopped before it started, but the database did not take it: " +
                          recorded.error().text()};
  }
  if (*recorded) item.failure_ = StoppedBeforeStart();
  return std::nullopt;
}

Result<void> TaskManager::Stop(std::uint64_t id) {
  std::shared_ptr<TaskItem> queued;
  {
    MutexLock lock(&mux_);
    // Taken off the queue under the lock that the workers take jobs under: no worker gets it
    // now, and its place is free at once. One that a worker already took is stopped as it runs.
    if (auto it = queuedTasks_.find(id); it != queuedTasks_.end()) {
      queued = it->second;
      queuedTasks_.erase(it);
      std::erase(jobQueue_, queued);
    }
  }
  if (!queued) return stopRunning(id);
  if (std::optional<JobFailure> failure =
          endStoppedBeforeStart(*queued, models::JobStateEnqueued)) {
    failJob(id, models::JobStateEnqueued, *failure);
    queued->failure_ = std::move(*failure);
  } else if (queued->failure_) {
    // The line of every finished job, without a run; it counts as completed, not as a run.
    const JobFailure& f = *queued->failure_;
    logging::Infof(
        "Job finished: job=%d user=%q size=%d state=completed res=%s trm=%s wait=%s "
        "run=-",
        id, queued->owner_, queued->size_, f.response, f.termination,
        SecondsText(std::chrono::steady_clock::now() - queued->queued_at_));
    if (metrics_) metrics_->JobCompleted(f.response, f.termination);
  }
  queued->solve_done_.Signal();
  return {};
}

Result<void> TaskManager::stopRunning(std::uint64_t id) {
  std::shared_ptr<TaskItem> item;
  {
    MutexLock lock(&mux_);
    auto it = runningTasks_.find(id);
    if (it == runningTasks_.end()) return {};
    item = it->second;
  }
  return requestStop(*item);
}

Result<void> TaskManager::Delete(std::uint64_t id) {
  if (auto s = stopRunning(id); !s) return s;
  // A job the manager still holds is taken out first: a queued one leaves the queue, a running
  // one has its solver killed and reaped, so that nothing writes into the directory below.
  std::shared_ptr<TaskItem> running;
  {
    MutexLock lock(&mux_);
    if (auto q = queuedTasks_.find(id); q != queuedTasks_.end()) {
      std::shared_ptr<TaskItem> item = q->second;
      queuedTasks_.erase(q);
      std::erase(jobQueue_, item);
      item->failure_ = JobFailure{kResUnknown, "The job was deleted"};
      item->solve_done_.Signal();
    } else if (auto r = runningTasks_.find(id); r != runningTasks_.end()) {
      running = r->second;
    }
  }
  if (running) {
    running->abort_cause_ = AbortCause::kDeleted;
    running->cancel_.request_stop();
    running->solve_done_.Wait();
  }
  auto job = models::FindJob(db_, JobWithID(id));
  if (!job) return Fail(job.error());
  if (auto d = job->Delete(db_); !d) return d;
  if (metrics_) metrics_->JobRemoved();
  std::error_code ec;
  std::filesystem::remove_all(jobDirOf(job->Code), ec);
  return {};
}

Stats TaskManager::GetStats() {
  Stats s;
  MutexLock lock(&mux_);
  for (auto& [id, item] : runningTasks_) {
    s.cpuloadpct += item->last_cpusepct_.load();
    s.memloadkb += item->last_memusekb_.load();
  }
  s.queued = static_cast<std::int64_t>(queuedTasks_.size());
  s.running = static_cast<std::int64_t>(runningTasks_.size());
  return s;
}

Result<void> FailLeftoverJobs(database::Connection& db, std::string_view node) {
  const JobFailure restarted{kResServerStopped, "Server restarted"};
  for (models::JobState state :
       {models::JobStateEnqueued, models::JobStateStarted, models::JobStateRunning}) {
    while (true) {
      models::JobQueryAttributes query = JobInState(state);
      if (!node.empty()) {
        query.Node = std::string(node);
        query.AttrBits |= models::JobQueryAttrNode;
      }
      auto job = models::FindJob(db, query);
      if (!job) {
        if (job.error().Is(database::ErrRecordNotFound)) break;
        return Fail(job.error());
      }
      Result<bool> failed = RecordFailure(db, job->ID, state, restarted);
      if (!failed) return Fail(failed.error());
      if (!*failed) return Fail(MakeError(StatusUpdateFailure));
    }
  }
  // An upload that the earlier run was still taking left a job that looks submitted but holds
  // part of a problem: nobody has its token, and solving it would read a truncated file.
  auto uploads = models::FindUnfinishedUploads(db, node);
  if (!uploads) return Fail(uploads.error());
  const JobFailure cut_off{kResServerStopped, "Server restarted before the upload was complete"};
  for (std::uint64_t id : *uploads) {
    Result<bool> failed = RecordFailure(db, id, models::JobStateInitial, cut_off);
    if (!failed) return Fail(failed.error());
  }
  return {};
}

Result<void> RemoveOrphanJobDirs(database::Connection& db, const std::string& base_dir) {
  namespace fs = std::filesystem;
  std::error_code listed;
  fs::directory_iterator it(base_dir, listed);
  if (listed == std::errc::no_such_file_or_directory) return {};
  for (; !listed && it != fs::directory_iterator(); it.increment(listed)) {
    const fs::path& path = it->path();
    // Only what the server names its job directories after: anything else is not its own.
    Result<database::UUID> code = database::UUID::Parse(path.filename().string());
    std::error_code ec;
    if (!code || code->String() != path.filename().string() || !it->is_directory(ec)) continue;
    models::JobQueryAttributes query;
    query.Code = *code;
    query.AttrBits = models::JobQueryAttrCode;
    Result<models::Job> job = models::FindJob(db, query);
    if (job) continue;
    if (!job.error().Is(database::ErrRecordNotFound)) return Fail(job.error());
    logging::Infof("Removing the directory of a removed job: %s", path.string());
    fs::remove_all(path, ec);
    if (ec) logging::Warningf("Failed to remove %s: %s", path.string(), ec.message());
  }
  if (listed) return Fail(ErrnoError("read " + base_dir, listed.value()));
  return {};
}

}  // namespace orvane::taskman
