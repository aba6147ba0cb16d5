// The SQLite database file on disk: who may read it, and that one server at a time serves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "problems.h"
#include "run.h"
#include "server.h"
#include "utils/lock_file.h"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The permission bits of path, or -1 when it does not exist.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> SqliteArgs(const std::string& db_path, const fs::path& tasks) {
  return {ORVANE_BIN,
          "-c",
          "-",
          "Database.Driver=sqlite",
          "Database.Sqlite.Path=" + db_path,
          "-M",
          ZELVIK_BIN_DIR,
          "Paths.TaskBaseDir=" + tasks.string()};
}

// A usual umask, which alone would leave new files readable by everyone.
class UsualUmask {
 public:
  UsualUmask() : old_(::umask(022)) {}
  ~UsualUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DatabaseFiles, InitializeLeavesTheDatabaseToItsOwner) {
  struct Case {
    const char* name;
    int before;  // the mode given to the file before initialize; 0: no file yet
    int after;
  };
  const Case cases[] = {
      {"created", 0, 0600},            // by initialize itself
      {"world-readable", 0644, 0640},  // as earlier releases left it
      {"world-writable", 0666, 0660},
      {"group-readable", 0640, 0640},  // as an administrator may grant, for backups say
      {"owner-only", 0600, 0600},
  };
  UsualUmask umask;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/orvane-dbfiles-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const std::string db = (dir / "orvane.db").string();
    std::vector<std::string> init = SqliteArgs(db, dir / "tasks");
    init.push_back("initialize");
    if (c.before != 0) {
      ASSERT_EQ(RunProgram(init).status, 0);
      ASSERT_EQ(::chmod(db.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    RunResult r = RunProgram(init);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ModeOf(db), c.after);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      const int mode = ModeOf(db + suffix);
      if (mode != -1) {
        EXPECT_EQ(mode, c.after) << suffix;
      }
    }
    fs::remove_all(dir);
  }
}

TEST(DatabaseFiles, ARunningServersFilesAreItsOwn) {
  UsualUmask umask;
  ServerProcess server;
  // A served database is in WAL mode: its log and shared-memory files exist while it runs.
  for (const std::string& file : {server.db_path(), server.db_path() + "-wal",
                                  server.db_path() + "-shm", server.db_path() + ".lock"}) {
    EXPECT_EQ(ModeOf(file), 0600) << file;
  }
}

// Submits a problem that solves until stopped and waits until the solver is at work on it.
std::string StartLongSolve(const ServerProcess& server) {
  HttpResponse submitted = server.Send({"POST",
                                        "/api/v1/submit",
                                        {{"Content-Type", "application/x-zelvik-lp"}},
                                        MarketSplit(6, 50, 13)});
  EXPECT_EQ(submitted.status, 200) << server.Output();
  const std::string token = submitted.body;
  EXPECT_EQ(server.Send({"GET", "/api/v1/solve-background?token=" + token, {}, ""}).status, 204);
  for (int i = 0; i < 3000; ++i) {
    if (!server.Send({"GET", "/api/v1/log?token=" + token, {}, ""}).body.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return token;
}

TEST(OneServerPerDatabase, ASecondServerIsRefusedAndTheFirstOnesJobRunsOn) {
  ServerProcess first({"--enable-anonymous-submit", "Tasks.NumWorkers=1"});
  const fs::path alias = first.dir() / "alias.db";
  fs::create_symlink(first.db_path(), alias);
  const std::string token = StartLongSolve(first);

  // The same file by its own path and through a symbolic link.
  for (const std::string& path : {first.db_path(), alias.string()}) {
    SCOPED_TRACE(path);
    std::vector<std::string> second = SqliteArgs(path, first.dir() / "tasks");
    // Were it not refused, it would fail at the first one's port, after its start-up.
    second.insert(second.end(), {"-p", std::to_string(first.port())});
    RunResult r = RunProgram(second);
    EXPECT_NE(r.status, 0);
    const std::string said = r.out + r.err;
    EXPECT_THAT(said, HasSubstr("Database " + path + " is in use by another server"));
    EXPECT_THAT(said, HasSubstr("held by process " + std::to_string(first.pid())));
  }

  // The job was never marked failed: stopped now, it answers with its best solution.
  EXPECT_EQ(first.Send({"GET", "/api/v1/break?token=" + token, {}, ""}).status, 204);
  HttpResponse sol;
  for (int i = 0; i < 3000; ++i) {
    sol = first.Send({"GET", "/api/v1/solution?token=" + token, {{"Accept", "text/plain"}}, ""});
    if (sol.status != 204) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sol.status, 200) << sol.body;
  EXPECT_EQ(sol.Header("X-Zelvik-Trm-Code"), "ZVX_RES_TRM_STOPPED");

  // A server that crashed leaves its lock file behind, but not its lock.
  first.Kill();
  auto lock = utils::LockFile::TryLock(first.db_path() + ".lock");
  EXPECT_TRUE(lock.has_value()) << lock.error().text();
}

}  // namespace
}  // namespace orvane::e2e
