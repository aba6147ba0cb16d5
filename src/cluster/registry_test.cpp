/*
 * Tests the node registry, the start-up checks and the heartbeat thread. The RegistryTest cases
 * work on a database: BeatAs writes a node's row, Silence ages it by an hour, JobOn brings a job
 * to the wanted state, and Reload reads back what a sweep made of it. Their sweeps use a
 * lost_after of 10 s, far from the age of both a fresh beat and a silenced one, so the results do
 * not hang on how fast a test runs. NodeOptionsTest needs no database, just files in a temporary
 * directory.
 */
#include "cluster/registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cluster/node.h"
#include "database/connection.h"
#include "database/models/job_model.h"
#include "database/models/testing/engines.h"

namespace orvane::cluster {
namespace {

using namespace std::chrono_literals;
using models::Job;
using models::JobState;

// Unwraps a result, or throws its error text. An exception can leave a helper that returns a
// value, where ASSERT_* cannot be used because it returns void.
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

class RegistryTest : public models::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal failure or a skip in the base SetUp merely returns from that function, so it has to
    // be checked here before conn() is used.
    if (HasFatalFailure() || IsSkipped()) return;
    models::User u;
    u.Username = "owner";
    u.Email = "owner@example.org";
    owner_ = Must(u.Create(conn())).ID;
  }

  void BeatAs(const std::string& name, const std::string& url, std::int64_t running = 0) {
    ASSERT_TRUE(Beat(conn(), {name, url, running, 2, 4}).has_value());
  }

  // Moves the node's last beat an hour into the past, as if it had been silent since.
  void Silence(const std::string& name) {
    // 3600000 ms is one hour. The stored time is shifted rather than replaced, so the row's age
    // grows by exactly that much whatever the database's clock says.
    const std::string sql = "UPDATE nodes SET beat_ms = beat_ms - 3600000 WHERE name = :name";
    auto r = conn().Exec(sql, [&](database::Stmt& s) -> Result<void> {
      database::Sql q(s);
      q.Use(name, "name");
      q.Run(sql);
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // A job of node in state `state` (initial, or moved along the worker's path).
  std::uint64_t JobOn(const std::string& node, JobState state) {
    Job j;
    j.Name = "job";
    j.ContentType = "application/x-mps";
    j.FileName = "problem.mps";
    j.UserID = owner_;
    j.Node = node;
    const std::uint64_t id = Must(j.Create(conn())).ID;
    JobState at = models::JobStateInitial;
    // Walks one move at a time and stops on reaching the wanted state: for started, initial to
    // enqueued, enqueued to started, then the break. Completed is not in the list, so such a job
    // makes all three moves and gets its result below. A state outside this path, such as failed,
    // would leave the job running.
    for (JobState next :
         {models::JobStateEnqueued, models::JobStateStarted, models::JobStateRunning}) {
      if (at == state) break;
      EXPECT_TRUE(Must(models::MoveJobState(conn(), id, at, next)));
      at = next;
    }
    if (state == models::JobStateCompleted) {
      j.ID = id;
      j.Response = "ZVX_RES_OK";
      EXPECT_TRUE(j.UpdateResult(conn()).has_value());
    }
    return id;
  }

  Job Reload(std::uint64_t id) {
    models::JobQueryAttributes q;
    q.ID = id;
    q.AttrBits = models::JobQueryAttrID;
    return Must(models::FindJob(conn(), q));
  }

  std::uint64_t owner_ = 0;
};

TEST_P(RegistryTest, BeatInsertsOnceThenUpdatesTheRow) {
  EXPECT_FALSE(Must(FindNode(conn(), "a")).has_value());
  BeatAs("a", "http://127.0.0.1:1");
  BeatAs("b", "http://127.0.0.1:2");
  BeatAs("a", "http://127.0.0.1:3", 7);

  std::vector<NodeInfo> nodes = Must(ListNodes(conn()));
  // Three beats but two rows: the second beat of "a" replaced its URL and running count instead of
  // adding a row.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "a");
  EXPECT_EQ(nodes[0].url, "http://127.0.0.1:3");
  EXPECT_EQ(nodes[0].running, 7);
  EXPECT_EQ(nodes[0].queued, 2);
  EXPECT_EQ(nodes[0].workers, 4);
  // Bounded on both sides, so a beat time far ahead of the database's clock fails the test as well
  // as one far behind.
  EXPECT_LT(nodes[0].age, 5s);
  EXPECT_GT(nodes[0].age, -5s);
  EXPECT_EQ(nodes[1].name, "b");

  Silence("b");
  std::optional<NodeInfo> b = Must(FindNode(conn(), "b"));
  ASSERT_TRUE(b.has_value());
  EXPECT_GE(b->age, 3600s);
}

// Only the active jobs of a silent node fail; this node's own and live nodes' jobs stay, and so
// do the silent node's finished and not yet queued jobs.
TEST_P(RegistryTest, SweepFailsOnlyTheActiveJobsOfSilentNodes) {
  BeatAs("lost", "http://127.0.0.1:1");
  BeatAs("alive", "http://127.0.0.1:2");
  BeatAs("me", "http://127.0.0.1:3");
  Silence("lost");
  // The sweeper's own row is silent as well, which shows that its jobs are spared for its name and
  // not for a fresh beat.
  Silence("me");

  struct Case {
    std::string node;
    JobState state;
    JobState after;
  };
  // The "unregistered" node has a job but never beat, so it has no row whose age could make it
  // silent, and its job stays. The order matters: ids[6] below is the job of "me".
  const std::vector<Case> cases = {
      {"lost", models::JobStateEnqueued, models::JobStateFailed},
      {"lost", models::JobStateStarted, models::JobStateFailed},
      {"lost", models::JobStateRunning, models::JobStateFailed},
      {"lost", models::JobStateInitial, models::JobStateInitial},
      {"lost", models::JobStateCompleted, models::JobStateCompleted},
      {"alive", models::JobStateRunning, models::JobStateRunning},
      {"me", models::JobStateRunning, models::JobStateRunning},
      {"unregistered", models::JobStateRunning, models::JobStateRunning},
  };
  std::vector<std::uint64_t> ids;
  for (const Case& c : cases) ids.push_back(JobOn(c.node, c.state));

  // Three are the enqueued, started and running jobs of "lost".
  EXPECT_EQ(Must(FailJobsOfLostNodes(conn(), "me", 10s)), 3);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Job job = Reload(ids[i]);
    EXPECT_EQ(job.State, cases[i].after) << cases[i].node << " " << cases[i].state;
    if (cases[i].after == models::JobStateFailed) {
      EXPECT_EQ(job.Message, kNodeLostMessage);
      EXPECT_EQ(job.Response, "ZVX_RES_ERR_SERVER_STOPPED");
    }
  }
  // Nothing is left for this sweeper; another node sees this silent one too.
  EXPECT_EQ(Must(FailJobsOfLostNodes(conn(), "me", 10s)), 0);
  // The one job is the running one of "me", which is no longer the sweeper; those of "lost" have
  // already failed and are not counted twice.
  EXPECT_EQ(Must(FailJobsOfLostNodes(conn(), "alive", 10s)), 1);
  EXPECT_EQ(Reload(ids[6]).Message, kNodeLostMessage);
}

TEST_P(RegistryTest, ANodeThatBeatsAgainKeepsItsJobs) {
  BeatAs("slow", "http://127.0.0.1:1");
  const std::uint64_t id = JobOn("slow", models::JobStateRunning);
  Silence("slow");
  BeatAs("slow", "http://127.0.0.1:1");
  // The new beat outweighs the silence before it. The sweeper "me" has no row in this test and
  // needs none.
  EXPECT_EQ(Must(FailJobsOfLostNodes(conn(), "me", 10s)), 0);
  EXPECT_EQ(Reload(id).State, models::JobStateRunning);
}

// Two sweepers on their own connections at once: every job is failed exactly once.
TEST_P(RegistryTest, TwoSweepersNeverBothFailAJob) {
  BeatAs("lost", "http://127.0.0.1:1");
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(JobOn("lost", models::JobStateRunning));
  Silence("lost");

  // Each sweeper gets its own connection, so that the two sweeps meet in the database and not on a
  // shared client object.
  auto other = Must(database::Open(settings(), database::SqlLogMode::kErrorsButNotFound));
  std::int64_t first = 0, second = 0;
  {
    // Both threads are joined at the end of this block, so the counts can be read after it without
    // a lock.
    std::jthread a([&] { first = Must(FailJobsOfLostNodes(conn(), "a", 10s)); });
    std::jthread b([&] { second = Must(FailJobsOfLostNodes(*other, "b", 10s)); });
  }
  // Any split is right, such as 20 and 0 or 13 and 7. A job failed by both sweepers would push the
  // sum above 20.
  EXPECT_EQ(first + second, 20);
  for (std::uint64_t id : ids) EXPECT_EQ(Reload(id).State, models::JobStateFailed);
}

TEST_P(RegistryTest, ANameIsFreeUnlessALiveNodeElsewhereHoldsIt) {
  BeatAs("live", "http://127.0.0.1:1");
  BeatAs("stale", "http://127.0.0.1:2");
  Silence("stale");
  struct Case {
    std::string name;
    std::string url;
    bool free;
  };
  const std::vector<Case> cases = {
      {"new", "http://127.0.0.1:9", true},
      {"live", "http://127.0.0.1:1", true},  // the same node, restarted
      {"live", "http://127.0.0.1:9", false},
      {"stale", "http://127.0.0.1:9", true},
  };
  for (const Case& c : cases) {
    NodeOptions options;
    // lost_after keeps its default of 10000 ms: the hour of "stale" is past it, the fresh beat of
    // "live" is not.
    options.name = c.name;
    options.url = c.url;
    auto r = CheckNameFree(conn(), options);
    EXPECT_EQ(r.has_value(), c.free) << c.name << " at " << c.url;
    if (!r) {
      // The error has to name the holder's address, not the ":9" address that was asked for.
      EXPECT_NE(r.error().text().find("http://127.0.0.1:1"), std::string::npos);
    }
  }
}

// The interval of Cluster.HeartbeatInterval's largest value is a wait without end, not one
// that overflowed into the past and beat without pause; a stop still ends it at once.
TEST_P(RegistryTest, HeartbeatAtTheExtremesOfItsInterval) {
  // 9223372036 s is the largest whole number of seconds that fits 64 bits as nanoseconds, so
  // adding it to the present time would overflow without saturation.
  const std::chrono::milliseconds largest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(9223372036));
  for (std::chrono::milliseconds interval : {std::chrono::milliseconds(1), largest}) {
    SCOPED_TRACE(interval.count());
    std::mutex mu;
    std::condition_variable beat;
    int beats = 0;
    NodeOptions options;
    options.name = "a";
    options.url = "http://127.0.0.1:1";
    options.heartbeat_interval = interval;
    // Kept at or above the interval: 10000 ms for the 1 ms case, the interval itself for the
    // largest.
    options.lost_after = std::max(interval, std::chrono::milliseconds(10000));
    {
      Heartbeat heartbeat(conn(), options, [&] {
        {
          // The first call comes from the constructor on this thread, later ones from the
          // heartbeat's thread, so the count needs the mutex.
          std::lock_guard lock(mu);
          ++beats;
        }
        beat.notify_all();
        return NodeBeat{};
      });
      // Declared after heartbeat, so it is unlocked before the destructor joins the thread. In the
      // other order a beat waiting for mu in the callback could never finish, and the join would
      // hang.
      std::unique_lock lock(mu);
      EXPECT_GE(beats, 1);  // the first beat comes before the constructor returns
      if (interval != largest) beat.wait(lock, [&] { return beats >= 3; });
    }
    if (interval == largest) {
      // The thread has been joined, so beats needs no lock here. Exactly one shows that neither
      // the long wait nor the stop request caused another beat.
      EXPECT_EQ(beats, 1);
    }
  }
}

ORVANE_ENGINE_TEST_SUITE(RegistryTest);

// The settings checked at start-up, with the secret file's content.
TEST(NodeOptionsTest, AcceptsOnlyUsableSettings) {
  // The process id keeps test processes running at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orvane-node-options-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string secret_file = (dir / "secret").string();
  const std::string empty_file = (dir / "empty").string();
  std::ofstream(secret_file) << "s3cret\n";
  // A lone line break is stripped, so this file counts as empty although it holds a byte.
  std::ofstream(empty_file) << "\n";

  struct Case {
    std::string url;
    std::string secret_file;
    configuration::Duration interval;
    configuration::Duration lost_after;
    std::string error;  // a part of the error text, "" when accepted
  };
  // Each refused case spoils one setting and leaves the others usable, so the error text can be
  // tied to that setting. The last one has both durations at 2 s, which shows that equal values
  // are refused.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:30081", secret_file, 2s, 10s, ""},
      {"http://node-a.example:80/", secret_file, 2s, 10s, ""},
      {"", secret_file, 2s, 10s, "Cluster.AdvertiseURL"},
      {"https://127.0.0.1:30081", secret_file, 2s, 10s, "Cluster.AdvertiseURL"},
      {"http://127.0.0.1", secret_file, 2s, 10s, "Cluster.AdvertiseURL"},
      {"http://127.0.0.1:99999", secret_file, 2s, 10s, "Cluster.AdvertiseURL"},
      {"http://127.0.0.1:1/path", secret_file, 2s, 10s, "Cluster.AdvertiseURL"},
      {"http://127.0.0.1:1", "", 2s, 10s, "Cluster.SecretFile is not set"},
      {"http://127.0.0.1:1", (dir / "missing").string(), 2s, 10s, "cannot be read"},
      {"http://127.0.0.1:1", empty_file, 2s, 10s, "is empty"},
      {"http://127.0.0.1:1", secret_file, 0s, 10s, "HeartbeatInterval"},
      {"http://127.0.0.1:1", secret_file, 2s, 2s, "NodeLostAfter"},
  };
  for (const Case& c : cases) {
    configuration::ClusterSettings s;
    s.NodeName = "a";
    s.AdvertiseURL = c.url;
    s.SecretFile = c.secret_file;
    s.HeartbeatInterval = c.interval;
    s.NodeLostAfter = c.lost_after;
    auto r = NodeOptionsFrom(s);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().text();
      EXPECT_EQ(r->secret, "s3cret");
      EXPECT_NE(r->url.back(), '/');
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      // An error text may reach the log, so it must not contain the secret, even when the file was
      // read before a later setting was refused.
      EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::cluster
