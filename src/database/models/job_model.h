// Job records: one row of `jobs` per submitted problem, its compare-and-set state changes, its
// result, and the look-ups and listings over the views `job_infos` and `completed_jobs`. The
// states and selection bits (JobState, JobQueryAttrMask) are declared with the other
// enumerations in models.h.
//
// Every operation is one SQL statement on the connection it is given, so callers (HTTP handlers,
// task-manager workers, housekeeping) share them without a lock of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/models.h"
#include "database/types.h"
#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::models {

// Housekeeping may remove inactive jobs (initial, completed, failed).
constexpr bool IsInactive(JobState s) {
  return s == JobStateInitial || s == JobStateCompleted || s == JobStateFailed;
}

// "A string field has invalid UTF8 in Job": a file name or content type that is not UTF-8.
extern const ErrorKind ErrJobCreateInvalidUTF8;

struct Job : Model {
  database::UUID Code;
  std::string Name;
  std::string Description;
  std::string RemoteAddress;
  std::string ContentType;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string ZelvikVer;
  JobState State = JobStateInitial;
  std::int64_t RuntimeNS = 0;
  std::string Response;
  std::string TerminationCode;
  std::string Message;
  std::uint64_t UserID = 0;
  // The cluster node that stores the job's files; empty without a cluster.
  std::string Node;

  // Inserts a copy of this record with a fresh random Code in JobStateInitial (the record's own
  // Code and State are ignored). Name, Description and RemoteAddress are repaired to UTF-8;
  // invalid UTF-8 in FileName or ContentType refuses the job with ErrJobCreateInvalidUTF8
  // before anything is stored. Returns the stored job with ID and timestamps. The insert does
  // not wait for the disk (RelaxedDurability): callers complete the submission with
  // UpdateFilesize or Delete, which do, and make it durable too.
  Result<Job> Create(database::Connection& db) const;

  // Records RuntimeNS, Response, TerminationCode and Message (repaired to UTF-8) and moves the
  // job to JobStateCompleted, but only from JobStateRunning; in any other state nothing changes
  // and no error is reported.
  Result<void> UpdateResult(database::Connection& db) const;
  // The same from state `from` (a job that ended before it ran): true when the job was live and
  // in `from` (the caller owns the outcome), false when it was not; an error when the database
  // failed, and then nothing changed.
  Result<bool> UpdateResultFrom(database::Connection& db, JobState from) const;

  // Moves the job from state `from` to JobStateFailed and records RuntimeNS, Response,
  // TerminationCode and Message (repaired to UTF-8) in the same conditional update, so that
  // no failed job lacks its reason and no reason stands on a job that still looks active.
  // True when the job was live and in `from` (the caller owns the failure), false when it was
  // not; an error when the database failed, and then nothing changed.
  Result<bool> UpdateFailure(database::Connection& db, JobState from) const;

  // Stores FileSize while the job is still in JobStateInitial; otherwise changes nothing.
  Result<void> UpdateFilesize(database::Connection& db) const;

  // Soft-deletes the job (the job directory is the task manager's business).
  // Fails with "Instance must contain the job ID" when ID is 0.
  Result<void> Delete(database::Connection& db) const;
};

// A job row of `job_infos` with its owner's name.
struct JobInfoData : Job {
  std::string Username;
};

// One row of `job_infos` for the job list; Status is the `state` column.
struct JobInfo {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  database::UUID Code;
  std::string Username;  // empty when the owner row is missing
  std::string Response;
  std::string TerminationCode;
  std::string Message;
  std::int64_t RuntimeNS = 0;
  JobState Status = JobStateInitial;
};

// One row of `completed_jobs`: a job in state completed or failed.
struct CompletedJob {
  std::uint64_t ID = 0;
  std::string Username;
  std::string Response;
  std::string TerminationCode;
  std::string Message;
  std::int64_t RuntimeNS = 0;
  JobState State = JobStateCompleted;
  database::UUID Code;
};

struct JobQueryAttributes {
  std::uint64_t ID = 0;
  database::UUID Code;
  JobState State = JobStateInitial;
  std::string Username;
  std::uint64_t UserID = 0;
  std::string Node;
  JobQueryAttrMask AttrBits = 0;
};

struct JobListQueryAttribute {
  std::string Owner;       // not consulted: the listed user is the one whose JobList runs
  std::int64_t First = 0;  // rows to skip when > 0
  std::int64_t Count = 0;  // at most this many rows when > 0
  std::string OrderBy;     // "Duration", "SubmitTime", or anything else for no ordering
  bool OrderAscending = false;
};

// Moves job `id` from state `from` to `to` in one conditional update. True only when the job
// was live and in `from` and now is in `to`: whoever gets true owns the transition. False when
// another caller moved it first (or it is gone); an error when the database failed, so that the
// caller can tell a lost race from a move that was never recorded.
Result<bool> MoveJobState(database::Connection& db, std::uint64_t id, JobState from, JobState to);

// The first live job (lowest ID) matching every term that AttrBits selects; with no bit set,
// the job with the lowest ID. ErrRecordNotFound when nothing matches.
Result<Job> FindJob(database::Connection& db, const JobQueryAttributes& attributes);

// The live job whose code is `token` (a job token as a client sends it). A text that is no
// job code names no job: ErrRecordNotFound, as for an unknown code.
Result<Job> FindJobByToken(database::Connection& db, std::string_view token);

// The finished result of a job selected by ID, else Code, else State (one term, by that
// priority). "Function call expected with parameters" when none of these bits is set;
// ErrRecordNotFound when the job is not completed or failed, or does not exist.
Result<CompletedJob> FindJobResult(database::Connection& db, const JobQueryAttributes& attributes);

// Number of live jobs (job and owner not soft-deleted).
Result<std::int64_t> JobCount(database::Connection& db);

// User::JobCount and User::JobList (declared with User) select the user's live jobs of
// `job_infos` by the user's ID when not 0, else by Username when not empty, else every job (how
// an administrator sees all jobs); JobList applies First, Count and OrderBy.

struct InactiveJob {
  std::uint64_t ID = 0;
  Time UpdatedAt;
};
// Live jobs whose upload has not finished: submitted, with no size recorded yet; with a node
// name, only that node's. Only at start-up does that mean the upload broke off (with the server
// that took it).
Result<std::vector<std::uint64_t>> FindUnfinishedUploads(database::Connection& db,
                                                         std::string_view node = {});

// At most n live jobs in an inactive state, least recently updated first; with a node name,
// only that node's jobs.
Result<std::vector<InactiveJob>> FindInactiveJobs(database::Connection& db, std::int64_t n,
                                                  std::string_view node = {});

}  // namespace orvane::models
