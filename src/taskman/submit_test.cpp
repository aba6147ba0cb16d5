/*
 * Submits problems through a TaskManager and checks what each submission leaves in two places: the
 * job's record in the database and the job's directory under TaskBaseDir. The refusal tests end by
 * counting records, and mostly directories too, since a refused problem must leave neither. The
 * last two tests put jobs into the state a killed server would leave and then call the clean-up
 * functions FailLeftoverJobs and RemoveOrphanJobDirs directly. Settings are changed in config_
 * before the TaskManager is built from it.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "taskman/testing/support.h"

namespace orvane::taskman {
namespace {

using testing::Must;
using testing::StringBody;

class SubmitTest : public testing::TaskmanTest {
 protected:
  std::int64_t LiveJobs() { return Must(models::JobCount(conn())); }
  // Counts the direct entries of the base directory, plain files included, so a stray file there
  // would show up too. The iterator throws when the directory does not exist, so this can't be
  // used after pointing TaskBaseDir at a missing path.
  size_t JobDirs() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e :
         std::filesystem::directory_iterator(config_.Paths.TaskBaseDir)) {
      ++n;
    }
    return n;
  }
};

// The body is plain text although its type says zstd, and it is stored byte for byte: a submission
// does not check the content against the declared type. The job stays in the initial state, as
// submitting alone does not enqueue it.
TEST_P(SubmitTest, StoresTheBodyUnderTheNameOfItsContentType) {
  TaskManager tm(conn(), config_);
  const std::string body = "\\ problem\nMinimize\n obj: x\nEnd\n";
  StringBody r(body);
  // After the user and the content type come the declared content length, the wanted solver
  // version, the job name and the remote address, all as text. With no version asked for, the
  // chosen one comes back in gotVer.
  Result<Submission> s =
      tm.Submit(user_, "application/x-zelvik-task+zstd", "", "", "name", "10.0.0.1", r);
  // Has to be an ASSERT: the lines below read through s, which holds no Submission after a
  // failure.
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->gotVer, "10.1.0");

  models::Job job = Reload(s->tid);
  EXPECT_EQ(job.Code, s->code);
  EXPECT_EQ(job.State, models::JobStateInitial);
  EXPECT_EQ(job.ContentType, "application/x-zelvik-task+zstd");
  EXPECT_EQ(job.FileName, "problem.task.zst");
  EXPECT_EQ(job.FileSize, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(job.ZelvikVer, "10.1.0");
  EXPECT_EQ(job.UserID, user_.ID);
  EXPECT_EQ(job.Name, "name");
  EXPECT_EQ(job.RemoteAddress, "10.0.0.1");

  const std::string path = JobDir(job) + "/problem.task.zst";
  EXPECT_EQ(ReadFile(path), body);
  struct stat st;
  ASSERT_EQ(::stat(JobDir(job).c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions. Only the owner
  // may enter the directory or read the problem.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two refusals with different texts but one error kind. A type of the wrong shape, such as one
// with a second "/", gets the general text; one that looks right but names an unknown compression
// or uses capitals is quoted back.
TEST_P(SubmitTest, RefusedContentTypesStoreNothing) {
  TaskManager tm(conn(), config_);
  struct Case {
    const char* type;
    const char* text;
  } cases[] = {
      {"text/plain", "Invalid or missing content type"},
      {"application", "Invalid or missing content type"},
      {"", "Invalid or missing content type"},
      {"application/x-zelvik-lp/x", "Invalid or missing content type"},
      {"application/x-zelvik-task+bz2", "Invalid content type: application/x-zelvik-task+bz2"},
      {"application/X-ZELVIK-TASK", "Invalid content type: application/X-ZELVIK-TASK"},
  };
  for (const Case& c : cases) {
    StringBody r("data");
    Result<Submission> s = tm.Submit(user_, c.type, "", "", "", "", r);
    ASSERT_FALSE(s.has_value()) << c.type;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_TRUE(s.error().Is(InvalidContentType)) << c.type;  // answered 406, not 500
  }
  // One manager and one database serve all the cases, so a record left by any of them would be
  // counted here.
  EXPECT_EQ(LiveJobs(), 0);
  EXPECT_EQ(JobDirs(), 0u);
}

TEST_P(SubmitTest, UnknownSolverVersionStoresNothing) {
  TaskManager tm(conn(), config_);
  StringBody r("data");
  Result<Submission> s = tm.Submit(user_, "application/x-zelvik-lp", "", "9.0", "", "", r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "Failed to select ZELVIK (9.0)");
  EXPECT_EQ(LiveJobs(), 0);
}

// The limit itself is already too large: with 1000, a body of 999 bytes passes and one of 1000 is
// refused. The 10-byte body would fit, so its refusal can only come from the declared 1001.
TEST_P(SubmitTest, SizeLimitRefusesProblemsOfTheLimitOrMore) {
  config_.Tasks.TaskSizeLimit = 1000;
  TaskManager tm(conn(), config_);
  struct Case {
    size_t size;
    const char* content_length;
    bool accepted;
  } cases[] = {
      {999, "", true},     {999, "999", true},
      {999, "abc", true},  // an unreadable length skips the early check
      {1000, "", false},   {5000, "", false},
      {10, "1001", false},  // refused on the declared length alone
  };
  for (const Case& c : cases) {
    StringBody r(std::string(c.size, 'x'));
    Result<Submission> s =
        tm.Submit(user_, "application/x-zelvik-mps", c.content_length, "", "", "", r);
    if (c.accepted) {
      ASSERT_TRUE(s.has_value()) << c.size;
      EXPECT_EQ(Reload(s->tid).FileSize, static_cast<std::int64_t>(c.size));
      // Removes the accepted job so that the zero counts at the end of the loop hold for both
      // outcomes.
      ASSERT_TRUE(tm.Delete(s->tid).has_value());
    } else {
      ASSERT_FALSE(s.has_value()) << c.size;
      EXPECT_TRUE(s.error().Is(TaskMaxSizeExceeded));
      EXPECT_EQ(s.error().text(), "Task is too large");
    }
    // A refused problem leaves neither a record nor a cut file behind.
    EXPECT_EQ(LiveJobs(), 0) << c.size;
    EXPECT_EQ(JobDirs(), 0u) << c.size;
  }
}

// The body fails partway, after the job has been set up, so the record and the partly written file
// must both be taken back.
TEST_P(SubmitTest, BodyThatBreaksOffIsRemoved) {
  TaskManager tm(conn(), config_);
  StringBody r(std::string(200000, 'x'), 70000);
  Result<Submission> s = tm.Submit(user_, "application/x-zelvik-mps", "", "", "", "", r);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(BodyReadFailure));
  EXPECT_NE(s.error().text().find("connection reset by peer"), std::string::npos);
  EXPECT_EQ(LiveJobs(), 0);
  EXPECT_EQ(JobDirs(), 0u);
}

// The close of the problem file can be the first to say that the problem did not reach the disk:
// the submission is refused and taken back, and the next one is stored.
TEST_P(SubmitTest, ProblemFileThatFailsToCloseIsRemoved) {
  TaskManager tm(conn(), config_);
  // The test keeps its own pointer to the closer, so it can turn the failure on and off while the
  // manager uses it.
  auto closer = std::make_shared<testing::FailingCloser>();
  tm.SetFileCloser(closer);
  closer->FailFor("problem.mps");
  StringBody r("data");
  Result<Submission> s = tm.Submit(user_, "application/x-zelvik-mps", "", "", "", "", r);
  ASSERT_FALSE(s.has_value());
  const std::string& text = s.error().text();
  // The directory between base path and file name differs for each job, so only the start and the
  // end of the text are compared.
  EXPECT_TRUE(text.starts_with("Failed to store the problem: Failed to close " +
                               config_.Paths.TaskBaseDir + "/"))
      << text;
  EXPECT_TRUE(text.ends_with("/problem.mps: Input/output error")) << text;
  EXPECT_EQ(LiveJobs(), 0);
  EXPECT_EQ(JobDirs(), 0u);

  closer->FailFor("");
  StringBody again("data");
  ASSERT_TRUE(tm.Submit(user_, "application/x-zelvik-mps", "", "", "", "", again).has_value());
  EXPECT_EQ(LiveJobs(), 1);
}

TEST_P(SubmitTest, MissingTaskDirectoryFailsWithoutRecord) {
  config_.Paths.TaskBaseDir = (root_ / "missing").string();
  TaskManager tm(conn(), config_);
  StringBody r("data");
  Result<Submission> s = tm.Submit(user_, "application/x-zelvik-mps", "", "", "", "", r);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text().find("Failed to create the job directory"), std::string::npos);
  EXPECT_EQ(LiveJobs(), 0);
}

// The list names the bare type, yet the gzip form of it passes too: the compression suffix does
// not count against the list.
TEST_P(SubmitTest, AcceptedFormatsLimitTheProblemTypes) {
  config_.Tasks.Formats = {"application/x-zelvik-lp"};
  TaskManager tm(conn(), config_);
  StringBody lp("x"), lp_gz("x"), mps("x");
  EXPECT_TRUE(tm.Submit(user_, "application/x-zelvik-lp", "", "", "", "", lp).has_value());
  EXPECT_TRUE(tm.Submit(user_, "application/x-zelvik-lp+gzip", "", "", "", "", lp_gz).has_value());
  Result<Submission> s = tm.Submit(user_, "application/x-zelvik-mps", "", "", "", "", mps);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(InvalidContentType));
  EXPECT_EQ(LiveJobs(), 2);
}

TEST_P(SubmitTest, FailLeftoverJobsFailsOnlyActiveJobs) {
  TaskManager tm(conn(), config_);
  using models::JobState;
  struct Case {
    std::vector<JobState> path;  // states after initial
    JobState want;
    const char* message;
  } cases[] = {
      {{}, models::JobStateInitial, ""},
      {{models::JobStateEnqueued}, models::JobStateFailed, "Server restarted"},
      {{models::JobStateEnqueued, models::JobStateStarted},
       models::JobStateFailed,
       "Server restarted"},
      {{models::JobStateEnqueued, models::JobStateStarted, models::JobStateRunning},
       models::JobStateFailed,
       "Server restarted"},
      {{models::JobStateEnqueued, models::JobStateStarted, models::JobStateRunning,
        models::JobStateCompleted},
       models::JobStateCompleted,
       ""},
  };
  std::vector<std::uint64_t> ids;
  for (const Case& c : cases) {
    std::uint64_t id = SubmitText(tm, "x").tid;
    JobState at = models::JobStateInitial;
    for (JobState next : c.path) {
      // The move names the state it expects the job to be in, so at has to follow along; the
      // fourth case goes initial, enqueued, started, running.
      ASSERT_TRUE(Must(models::MoveJobState(conn(), id, at, next)));
      at = next;
    }
    ids.push_back(id);
  }
  // An upload that a killed server was still taking: submitted, but no size recorded yet.
  models::Job cut_off = Reload(SubmitText(tm, "half a problem").tid);
  // Size 0 is what tells this job from the first case: both are in the initial state, but that one
  // has its size of 1 recorded and is left alone.
  cut_off.FileSize = 0;
  ASSERT_TRUE(cut_off.UpdateFilesize(conn()).has_value());

  ASSERT_TRUE(FailLeftoverJobs(conn()).has_value());
  for (size_t i = 0; i < ids.size(); ++i) {
    models::Job job = Reload(ids[i]);
    EXPECT_EQ(job.State, cases[i].want) << i;
    EXPECT_EQ(job.Message, cases[i].message) << i;
  }
  models::Job failed = Reload(cut_off.ID);
  EXPECT_EQ(failed.State, models::JobStateFailed);
  EXPECT_EQ(failed.Message, "Server restarted before the upload was complete");
  EXPECT_EQ(failed.Response, "ZVX_RES_ERR_SERVER_STOPPED");
}

// A server killed between removing a job's record and its directory leaves the directory; the
// next start removes it and nothing else.
TEST_P(SubmitTest, RemoveOrphanJobDirsRemovesOnlyDirectoriesOfRemovedJobs) {
  TaskManager tm(conn(), config_);
  const models::Job kept = Reload(SubmitText(tm, "kept").tid);
  // Read before the record goes, because the job's code is still needed to find its directory
  // afterwards.
  const models::Job removed = Reload(SubmitText(tm, "removed").tid);
  // Deletes the record only, going past the manager, so the directory stays behind.
  ASSERT_TRUE(removed.Delete(conn()).has_value());
  namespace fs = std::filesystem;
  const fs::path base = config_.Paths.TaskBaseDir;
  // Not the server's own: a name that is no job code, and a file named like one.
  fs::create_directory(base / "notes");
  // A valid code without a record: being a file rather than a directory is all that keeps this
  // entry from removal.
  const std::string file_code = Must(database::UUID::NewRandom()).String();
  std::ofstream(base / file_code) << "x";

  ASSERT_TRUE(RemoveOrphanJobDirs(conn(), base.string()).has_value());
  EXPECT_TRUE(fs::exists(JobDir(kept)));
  EXPECT_FALSE(fs::exists(JobDir(removed)));
  EXPECT_TRUE(fs::exists(base / "notes"));
  EXPECT_TRUE(fs::exists(base / file_code));
  // A missing base directory holds nothing to remove.
  EXPECT_TRUE(RemoveOrphanJobDirs(conn(), (base / "absent").string()).has_value());
}

// TEST_P bodies run only once their suite is instantiated with parameters.
ORVANE_TASKMAN_TEST_SUITE(SubmitTest);

}  // namespace
}  // namespace orvane::taskman
