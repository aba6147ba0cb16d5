// The SQLite database file on disk: who may read it.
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
    int before;  // the mode an administrator gave the file before initialize; 0: no file yet
    int after;
  };
  const Case cases[] = {
      {"created", 0, 0600},           {"world-readable", 0644, 0640},
      {"world-writable", 0666, 0660}, {"group-readable, as an administrator may grant", 0640, 0640},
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
      if (mode != -1) EXPECT_EQ(mode, c.after) << suffix;
    }
    fs::remove_all(dir);
  }
}

TEST(DatabaseFiles, ARunningServersFilesAreItsOwn) {
  UsualUmask umask;
  ServerProcess server;
  // A served database is in WAL mode: its log and shared-memory files exist while it runs.
  for (const std::string& file :
       {server.db_path(), server.db_path() + "-wal", server.db_path() + "-shm"}) {
    EXPECT_EQ(ModeOf(file), 0600) << file;
  }
}

}  // namespace
}  // namespace orvane::e2e
