// The task manager: stores submitted problems as jobs (a record plus a job directory), keeps the
// bounded queue of jobs waiting for a solver, runs the worker threads that each drive one solver
// process at a time, lets request handlers wait for, stop and delete jobs, serves what a run
// left behind (solution, log), and removes old jobs.
//
// Start-up:
//
//   taskman::FailLeftoverJobs(db);               // jobs an earlier run left active
//   taskman::RemoveOrphanJobDirs(db, base_dir);  // directories of jobs it removed
//   auto tm = taskman::NewTaskManager(db, config);
//   tm->StartHouseKeeping();
//   tm->StartServing();
//   ...                                          // HTTP handlers call Submit, SolveAndWait, ...
//   tm->BeginShutdown();                         // when the stop begins: waiters are released
//   ...                                          // the HTTP server finishes its requests
//   tm->Shutdown();                              // or let the destructor do it
//
// The process must ignore SIGPIPE (process::IgnoreSigpipe) before the first solver starts: a
// solver or client that went away shows as a failed write.
//
// Locks: the manager's lock (mux_) before a job's lock (TaskItem::mux_), never the other way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "configuration/configuration.h"
#include "database/models/models.h"
#include "database/types.h"
#include "metrics/server_metrics.h"
#include "msgio/basicstream.h"
#include "process/process.h"
#include "process/timer_service.h"
#include "solverproto/codes.h"
#include "taskman/job_files.h"
#include "taskman/signals.h"
#include "taskman/solver_process.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace orvane::taskman {

using Duration = std::chrono::nanoseconds;

// What a streaming client asked for.
using CallbackFlags = std::int32_t;
inline constexpr CallbackFlags CBFlags_None = 0;
inline constexpr CallbackFlags CBFlag_LOG_STREAM = 2;  // relay the solver log
inline constexpr CallbackFlags CBFlag_MSG_STREAM = 4;
inline constexpr CallbackFlags CBFlag_WRN_STREAM = 8;
inline constexpr CallbackFlags CBFlag_ERR_STREAM = 16;
inline constexpr CallbackFlags CBFlag_CB_SIMPLE = 32;
inline constexpr CallbackFlags CBFlag_CB_VALUES = 64;
inline constexpr CallbackFlags CBFlag_RESPONSE = 128;

// Fixed errors; compare with Error::Is.
extern const ErrorKind StatusUpdateFailure;             // "Failed to update job status"
extern const ErrorKind JobQueueFull;                    // "Job queue is full"
extern const ErrorKind ServerStopping;                  // "Server is stopping"
extern const ErrorKind NoSuchTask;                      // "No such task"
extern const ErrorKind TaskMaxSizeExceeded;             // "Task is too large"
extern const ErrorKind JobTimeoutError;                 // "The job timed out"
extern const ErrorKind InvalidSolutionFormatRequested;  // "Invalid solution format requested"
extern const ErrorKind UnexpectedMessage;               // "Unexpected message from zelvikpipe"
extern const ErrorKind InvalidContentType;              // "Invalid or missing content type"
// The request body broke off during Submit (a client error); the text says why.
extern const ErrorKind BodyReadFailure;
// The job's record could not be read or written; the text says what failed and why.
extern const ErrorKind JobRecordFailure;

Error MakeError(const ErrorKind& kind);

// Response codes that the server itself records for a job that ended without the solver's
// final answer (the solver's own codes are in docs/formats.md beside these).
inline constexpr const auto& kResSolverProcess = solverproto::kResErrSolverProcess;
inline constexpr const auto& kResServerIo = solverproto::kResErrServerIo;
inline constexpr const auto& kResServerStopped = solverproto::kResErrServerStopped;
inline constexpr const auto& kResHardTimeout = solverproto::kResErrServerHardTimeout;
inline constexpr const auto& kResUnknown = solverproto::kResErrUnknown;

// The file beside a job's stored solution that holds the solver's check of it.
inline constexpr char kSolutionCheckFile[] = "solution.check";

// Whether a response code is one of the server's failure codes above (not ZVX_RES_ERR_UNKNOWN,
// which the solver may send too).
bool IsServerFailureCode(std::string_view response);

// Why a job failed: its response code and a message for people. Every failed job has both.
// Also how a job that was stopped before its solver ran ended (StoppedBeforeStart), which is
// completed, not failed, and the only one with a termination code.
struct JobFailure {
  std::string response;
  std::string message;
  std::int64_t runtime_ns = 0;
  std::string termination = {};
};

// A break or stop that came before the job's solver ran (queued, just taken by a worker, or a
// cluster step waiting for its resources) ends the job at once: completed without a solution,
// with ZVX_RES_TRM_STOPPED, ZVX_RES_ERR_UNKNOWN (no solver answered), this message and no run
// time. The message is never empty: an empty one would read as "no result yet" to a client.
JobFailure StoppedBeforeStart();

// Records StoppedBeforeStart on job id, moving it from state `from` to completed. False when
// the job was not in `from` (someone else owns it), an error when the database failed.
Result<bool> RecordStoppedBeforeStart(database::Connection& db, std::uint64_t id,
                                      models::JobState from);

// Why the manager ends a run before the solver's final answer. Without a cause, a cancelled
// run hit the hard time limit.
enum class AbortCause { kNone, kDeleted, kServerStopped };

// The request body of a submission, as the HTTP layer delivers it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 at the end of the body. An error means the body broke off.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
};

// A readable stream that the caller reads to its end and then closes (a converted solution).
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  virtual Result<void> Close() = 0;
};

// A stored submission: the job's code (its token), its number and the solver version chosen.
struct Submission {
  database::UUID code;
  std::uint64_t tid = 0;
  std::string gotVer;
};

// Sums over the running jobs of their last reported load, and how many jobs wait and run.
struct Stats {
  std::int64_t cpuloadpct = 0;
  std::int64_t memloadkb = 0;
  std::int64_t queued = 0;
  std::int64_t running = 0;
};

// One queued or running job. The manager and the job's conversation fill it in; request
// handlers wait for it to end.
class TaskItem {
 public:
  // Held by the worker while it starts the job's solver, until the channel is ready or the
  // start failed: until then nobody may write to the solver, and a stop is only noted. Every
  // way out of the start releases it, by scope or by Release().
  class SCOPED_CAPABILITY StartLock {
   public:
    explicit StartLock(TaskItem& item) ACQUIRE(item.mux_) : mu_(&item.mux_) { mu_->Lock(); }
    ~StartLock() RELEASE() {
      if (held_) mu_->Unlock();
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    // Releases the lock before the end of the scope (to wait for something that takes it).
    void Release() RELEASE() {
      mu_->Unlock();
      held_ = false;
    }

   private:
    Mutex* const mu_;
    bool held_ = true;
  };

  // Waits until the run is over (or the job left the queue without one).
  void WaitDone() { solve_done_.Wait(); }
  bool Done() { return solve_done_.Done(); }

 private:
  friend class TaskManager;
  friend class Conversation;

  std::uint64_t id_ = 0;
  std::string contentType_;
  std::string useZelvikVer_;
  std::string jobDir_;
  std::string fileName_;
  // For the job's lines in the server log.
  std::string owner_;      // the owner's user name
  std::int64_t size_ = 0;  // the problem file's bytes
  std::chrono::steady_clock::time_point queued_at_;

  // Guards the process fields and serialises every write to sio_.
  Mutex mux_;
  std::unique_ptr<SolverProcess> p_ GUARDED_BY(mux_);
  std::unique_ptr<msgio::BasicMessageIO> sio_ GUARDED_BY(mux_);
  // "start" went out: from now on the solver takes a "stop". Before, a stop is only noted in
  // stop_requested_ and sent right after "start" (a "stop" ahead of "data" breaks the protocol).
  bool solving_ GUARDED_BY(mux_) = false;
  bool stop_requested_ GUARDED_BY(mux_) = false;
  // The solver process waits to start (a cluster step waiting for its resources); a stop ends
  // it at once.
  bool awaiting_start_ GUARDED_BY(mux_) = false;
  // Requested to end the run early: a callback on its token kills the solver process.
  std::stop_source cancel_;
  // The hard time limit applies: a waiter whose own time is up may end the run by it.
  bool deadline_armed_ GUARDED_BY(mux_) = false;
  // The hard time limit passed: the solver is asked to stop for it (its final answer then says
  // the time limit ended it) and killed after Tasks.HardTimeoutGrace.
  std::atomic<bool> time_up_{false};

  DoneSignal solve_done_;
  CallbackFlags cbflags_ = CBFlags_None;
  // The framed reply body of a streaming solve; owned by the waiting request.
  msgio::BasicMessageStreamWriter* respstream_ = nullptr;

  // Set before cancel_ is requested when the manager itself ends the run (delete, shutdown).
  std::atomic<AbortCause> abort_cause_{AbortCause::kNone};

  // Written before solve_done_ fires, read after it: why the job ended without the solver's
  // final answer, and whether a final "ok" or "fail" reached the streaming client. The waiting
  // request ends a stream without one with a "fail" carrying `failure_`.
  std::optional<JobFailure> failure_;
  bool final_relayed_ = false;

  std::atomic<std::int32_t> last_cpusepct_{0};
  std::atomic<std::int64_t> last_memusekb_{0};
};

class TaskManager {
 public:
  // NewTaskManager: copies the settings of config.Tasks and the task directory, and keeps a
  // reference to config.Paths (the installed solvers) and config.Tasks (read by housekeeping);
  // config must outlive the manager, and so must db, which holds the job records. Nothing runs
  // yet. Without a launcher, child processes are started as real processes, up to
  // min(Tasks.NumWorkers, Tasks.ReadySolvers) solver processes ahead of the jobs
  // (NewWarmLauncher).
  TaskManager(database::Connection& db, const configuration::Configuration& config,
              std::shared_ptr<ProcessLauncher> launcher = nullptr);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Where the manager counts jobs and their times (nullptr: nowhere). Call before StartServing
  // and StartHouseKeeping; m must outlive the manager.
  void SetMetrics(metrics::ServerMetrics* m) { metrics_ = m; }
  // How the files of job directories are closed (tests put a failing closer here). Call before
  // StartServing and the first request.
  void SetFileCloser(std::shared_ptr<FileCloser> files) { files_ = std::move(files); }
  // Starts the worker threads. Call once, before the first request.
  Result<void> StartServing() EXCLUDES(mux_);
  // Starts the housekeeping thread: a pass at once, then one every Tasks.HousekeepingDelay (at
  // least a minute), and sooner while failures wait to be recorded again.
  void StartHouseKeeping();
  // The start of a stop, returning at once: no job is queued or started any more (ServerStopping),
  // the queued jobs fail with the message "Server stopped" and their waiters are released, and
  // the running solvers are asked to stop as a break does. Those still running after
  // Tasks.StopGracePeriod are killed and their jobs fail. Idempotent.
  void BeginShutdown() EXCLUDES(mux_);
  // BeginShutdown, then waits for the running jobs to end (at most the grace period and the
  // time to record them), tries once more to record the failures that wait for the database,
  // and joins every thread of the manager. Idempotent.
  void Shutdown() EXCLUDES(mux_);

  // Stores a new job: the body goes to the problem file of a fresh job directory. contentType
  // and contentLength are the request's header values (empty when absent). A body that breaks
  // off, or reaches Tasks.TaskSizeLimit, fails the submission and removes the job again.
  Result<Submission> Submit(const models::User& user, std::string_view contentType,
                            std::string_view contentLength, std::string_view reqVer,
                            std::string_view name, std::string_view remoteAddr, BodyReader& r);

  // Queues job id (in state initial) and returns at once. A full queue refuses with
  // JobQueueFull, a stopping manager with ServerStopping; the job then stays in state initial.
  // StatusUpdateFailure when the job is not in state initial (or gone). JobRecordFailure when
  // the database failed: the job stays in state initial, or, when it could not even be taken
  // back from the queue, it is failed (see failJob).
  Result<std::shared_ptr<TaskItem>> SolveBackground(std::uint64_t id, const std::string& useZelvik)
      EXCLUDES(mux_);
  // Queues job id as a streaming solve that writes framed messages into resp, and returns when
  // the run is over. The error reports queueing failures only (nothing was written then); the
  // outcome went into resp, whose last message is the final "ok" or "fail" unless resp failed.
  Result<void> SolveWithCallbacks(std::uint64_t id, msgio::Sink& resp, CallbackFlags cbflags,
                                  const std::string& useZelvik) EXCLUDES(mux_);
  // Queues job id and waits until the run is over: without limit when timeout <= 0, else at
  // most timeout and a tenth of it (JobTimeoutError). No error means the run is over, its
  // outcome is in the job record.
  Result<void> SolveAndWait(std::uint64_t id, Duration timeout, const std::string& useZelvik)
      EXCLUDES(mux_);

  // Asks a running job's solver to stop (at once, or as soon as it has started solving). A job
  // still in the queue leaves it and ends at once without running (StoppedBeforeStart), and its
  // waiters are answered; so does one that a worker took but has not started yet. A job that is
  // neither (finished, unsolved, unknown) is left alone.
  Result<void> Stop(std::uint64_t id) EXCLUDES(mux_);
  // Stops the job if it runs, deletes its record and removes its job directory.
  Result<void> Delete(std::uint64_t id) EXCLUDES(mux_);
  Stats GetStats() EXCLUDES(mux_);

  // For tests: runs on a worker right after it took job id off the queue, before it starts it
  // (to hold it there). Call before StartServing.
  void SetTakenHook(std::function<void(std::uint64_t id)> hook) { taken_hook_ = std::move(hook); }

  // The solution of completed job id in media type fmt, converted by the solver's resform
  // when fmt is not "application/x-zelvik-b+zstd" (with the solution's check when it has one).
  Result<std::unique_ptr<ReadCloser>> SolutionReader(std::uint64_t id, std::string_view fmt);
  // The solver's check of the job's stored solution, one line of "key=value" words; empty when
  // it has none (no point to check, or stored by an earlier release).
  std::string SolutionCheck(const database::UUID& code) const;
  // Writes the solver log of job id from byte offset to its current end into dst; infofunc
  // gets the start position before the first byte. No log yet: nothing written, no error.
  Result<std::int64_t> LogFrom(std::uint64_t id, std::int64_t offset, msgio::Sink& dst,
                               const std::function<void(std::int64_t)>& infofunc);

  // One housekeeping pass: records the job failures that the database did not take before,
  // then, when there are more live jobs than Tasks.KeepJobNumLimit, deletes the inactive jobs
  // beyond the newest KeepJobNumLimit of them, least recently updated first.
  void HousekeepingPass() EXCLUDES(mux_);
  // Job failures waiting to be recorded again.
  size_t PendingFailures() EXCLUDES(mux_);

  // Where Submit stored the problem file of the job with this code and file name (the job
  // record's Code and FileName).
  std::string ProblemPath(const database::UUID& code, std::string_view file_name) const;

  const std::vector<std::string>& zelvikpipeArgs() const { return zelvikpipeArgs_; }
  const std::string& baseDir() const { return baseDir_; }

 private:
  friend class Conversation;

  Result<std::shared_ptr<TaskItem>> solveBackground(std::uint64_t id,
                                                    msgio::BasicMessageStreamWriter* resp,
                                                    CallbackFlags cbflags,
                                                    const std::string& useZelvik) EXCLUDES(mux_);
  void serveJobQueue() EXCLUDES(mux_);
  // Fails the job (RecordFailure). A failure that the database does not take is kept and
  // recorded again by housekeeping, so that the job does not stay active with nobody to move
  // it on once the database is back.
  void failJob(std::uint64_t id, models::JobState from, JobFailure failure) EXCLUDES(mux_);
  // Records the kept failures again; keeps those that the database still refuses.
  void retryFailures() EXCLUDES(mux_);
  // Runs the job; the failure when it ended without the solver's final answer (nothing is
  // recorded yet then), nothing when the outcome is recorded or the job is no longer ours.
  std::optional<JobFailure> runTask(TaskItem& item) EXCLUDES(item.mux_);
  // Why the run failed with e: the manager's own cause, the hard time limit, the server's
  // input and output, or else how the solver process ended (waited for briefly).
  JobFailure failureOf(TaskItem& item, const Error& e) EXCLUDES(item.mux_);
  // The job's last line in the log: its outcome as recorded.
  void logFinished(const TaskItem& item, std::chrono::steady_clock::time_point started) const;
  void killAndWait(TaskItem& item) EXCLUDES(item.mux_);
  // Sends "stop" once the solver is solving.
  Result<void> requestStop(TaskItem& item) EXCLUDES(item.mux_);
  // Stop and Delete of a job that a worker holds; nothing for any other.
  Result<void> stopRunning(std::uint64_t id) EXCLUDES(mux_);
  // Ends a job that was stopped before its solver ran, moving it from `from` (see
  // StoppedBeforeStart). Returns the failure to record instead when the database did not take
  // it, nothing when it is recorded or the job is no longer ours.
  std::optional<JobFailure> endStoppedBeforeStart(TaskItem& item, models::JobState from);
  // Notes the stop and sends it when the solver is solving (for the time limit once it passed).
  Result<void> sendStop(TaskItem& item) REQUIRES(item.mux_);
  // The hard time limit passed: asks the solver to stop for it. Never waits for the job's lock
  // (it runs on the timer thread); a stop that cannot be sent at once goes out after "start".
  void timeUp(TaskItem& item) EXCLUDES(item.mux_);
  // Kills the solvers still running at the end of the grace period.
  void killRunning() EXCLUDES(mux_);
  void housekeeping(std::stop_token stop);
  // The directory of the installed solver version ver; "Solver version <ver> is not installed on
  // the server" when there is none.
  Result<std::string> solverDir(const std::string& ver) const;
  std::string jobDirOf(const database::UUID& code) const;

  database::Connection& db_;
  std::vector<std::string> zelvikpipeArgs_;
  std::string baseDir_;
  std::int64_t numWorkers_;
  const configuration::PathsSettings& paths_;
  const configuration::TasksSettings& tasks_;
  // The cluster node whose jobs these are (Cluster.NodeName; empty without a cluster).
  const std::string node_;
  std::int64_t queueCapacity_;
  Duration jobTimeout_;
  Duration stopGrace_;
  Duration hardGrace_;
  std::int64_t max_task_size_;
  std::int64_t solverThreads_;
  std::vector<std::string> formats_;
  std::shared_ptr<ProcessLauncher> launcher_;
  metrics::ServerMetrics* metrics_ = nullptr;
  std::shared_ptr<FileCloser> files_ = DefaultFileCloser();
  // The jobs' hard time limits and the grace period of a stop, on one thread.
  process::TimerService timers_;

  Mutex mux_ ACQUIRED_BEFORE(TaskItem::mux_);
  CondVar queue_cv_{&mux_};
  std::deque<std::shared_ptr<TaskItem>> jobQueue_ GUARDED_BY(mux_);
  std::map<std::uint64_t, std::shared_ptr<TaskItem>> queuedTasks_ GUARDED_BY(mux_);
  std::map<std::uint64_t, std::shared_ptr<TaskItem>> runningTasks_ GUARDED_BY(mux_);
  std::int64_t waiting_ GUARDED_BY(mux_) = 0;  // workers waiting for an item
  bool serving_ GUARDED_BY(mux_) = false;
  bool stopping_ GUARDED_BY(mux_) = false;
  // Kills what still runs when the grace period of a stop is over; cancelled outside mux_,
  // since its call takes mux_.
  process::TimerService::Handle graceTimer_ GUARDED_BY(mux_);
  struct PendingFailure {
    std::uint64_t id;
    models::JobState from;
    JobFailure failure;
  };
  std::vector<PendingFailure> pendingFailures_ GUARDED_BY(mux_);

  std::function<void(std::uint64_t)> taken_hook_;

  std::vector<std::jthread> workers_;
  std::jthread housekeeper_;
};

// The manager for the process-wide configuration (or another one, in tests).
inline std::unique_ptr<TaskManager> NewTaskManager(database::Connection& db,
                                                   const configuration::Configuration& config) {
  return std::make_unique<TaskManager>(db, config);
}

// Moves every job that an earlier run of the server left enqueued, started or running to
// failed with ZVX_RES_ERR_SERVER_STOPPED and the message "Server restarted". For start-up,
// before the workers run. With a node name only that cluster node's jobs: the other nodes'
// jobs are theirs to run.
Result<void> FailLeftoverJobs(database::Connection& db, std::string_view node = {});

// Removes the job directories in base_dir (Paths.TaskBaseDir) that no live job names: a server
// killed between removing a job's record and its directory leaves one behind. For start-up,
// like FailLeftoverJobs. A record is created before its directory, so a directory whose record
// is looked up after it was seen is never one of a submission still being made.
Result<void> RemoveOrphanJobDirs(database::Connection& db, const std::string& base_dir);

// Moves job id from state `from` (enqueued, started or running) to failed, recording why and
// writing a line to the log. False when the job was not in `from` (someone else owns it), an
// error when the database failed.
Result<bool> RecordFailure(database::Connection& db, std::uint64_t id, models::JobState from,
                           const JobFailure& failure);

// How a process ended: "was killed by signal 11 (SIGSEGV)" or "exited with status 3".
std::string ExitText(const process::ExitStatus& status);

// The problem file name for a content type ("application/x-zelvik-task+zstd" gives
// "problem.task.zst"); "Invalid content type: <type>" when the subtype or compression is not
// known. The type must already be "application/..." with one "/".
Result<std::string> ProblemFileName(std::string_view contentType);

// The converter's output name for a requested solution media type ("-.task.gz"), or
// InvalidSolutionFormatRequested. Not for "application/x-zelvik-b+zstd", which needs none.
Result<std::string> ConverterOutputName(std::string_view fmt);

// The "start" message for the solver.
std::string StartMessage(std::int64_t solverThreads, CallbackFlags cbflags);

// "[a b c]", the text form of a list in the log.
std::string ListText(const std::vector<std::string>& v);

// The solver's argument list for the limits of tasks.
std::vector<std::string> SolverArgs(const configuration::TasksSettings& tasks);

}  // namespace orvane::taskman
