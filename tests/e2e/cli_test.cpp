// The orvane binary's command line, run as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "run.h"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-cli-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs orvane with the words; no configuration file unless the words name one, and no solver
  // search outside the test's own directory.
  RunResult Orvane(std::vector<std::string> words) {
    words.insert(words.begin(), ORVANE_BIN);
    return RunProgram(words, {"HOME=" + dir_.string()});
  }
  fs::path File(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }
  static std::string Read(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(Cli, Version) {
  RunResult plain = Orvane({"-c", "-", "-M", "/nonexistent", "version"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "3.0.22");

  RunResult json = Orvane({"-c", "-", "-M", "/nonexistent", "-F", "version", "-F", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"release":"","version":[3,0,22],"version-str":"3.0.22","zelvik":[]})");

  RunResult full = Orvane({"-c", "-", "-M", "/nonexistent", "version", "--format=full"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out, "ZELVIK Orvane 3.0.22\nZELVIK:\n");
}

TEST_F(Cli, DefaultConfigurationFindsTheBundledSolver) {
  RunResult json = Orvane({"version", "-F", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["zelvik"], nlohmann::json::array({ZELVIK_VERSION}));

  RunResult full = Orvane({"-c", "-", "-M", ZELVIK_BIN_DIR, "version", "-F", "full"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, std::string("ZELVIK Orvane 3.0.22\nZELVIK:\n- ") + ZELVIK_BIN_DIR + "\n");
}

TEST_F(Cli, BadCommandLinesFailWithTheirMessageAndStatusOne) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"-c", "-", "Tasks.Timeout=90", "version"},
       "Invalid value '90' for configuration entry 'Tasks.Timeout'. Expected a duration"},
      {{"-c", "-", "version", "Tasks.Timeout=90s"}, "Incorrect number of positional arguments"},
      {{"-c", "-", "Tasks.Timout=90s", "version"},
       "Unrecognized configuration entry 'Tasks.Timout=90s'"},
      {{"-c", "-", "Tasks.Timeout", "version"}, "Invalid configuration entry 'Tasks.Timeout'"},
      {{"-c", "/nonexistent/orvane.conf", "version"},
       "Failed to open configuration file '/nonexistent/orvane.conf'"},
      {{"--bogus"}, "Undefined argument '--bogus'"},
      {{"--port"}, "Not enough parameters for argument '--port'"},
      {{"help"}, "Incorrect number of positional arguments"},
      {{"help", "everything"}, "Invalid argument value 'everything'"},
      {{"version", "-F", "JSON"}, "Invalid argument value 'JSON'"},
  };
  for (const auto& c : cases) {
    RunResult r = Orvane(c.words);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message + "\n"));
    EXPECT_THAT(r.err, testing::StartsWith("[ORVANE]"));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, ConfigurationFileErrorsStopInformationalCommands) {
  fs::path bad = File("bad.conf", "[Http]\nPort = \"8080\"\n");
  RunResult r = Orvane({"-c", bad.string(), "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Invalid value '8080' for configuration entry 'Http.Port'\n"));

  fs::path syntax = File("syntax.conf", "[Http\n");
  r = Orvane({"-c", syntax.string(), "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("'" + syntax.string() + "' at line 1, column"));
}

TEST_F(Cli, WriteConfigRoundTrip) {
  fs::path conf = File("out.conf", std::string(20000, '#'));  // longer than what is written
  // Relative paths would be read back against the file's directory: keep them absolute.
  RunResult w =
      Orvane({"-c", "-", "-p", "8081", "Tasks.QueueCapacity=9", "Paths.TaskBaseDir=/srv/tasks",
              "Database.Sqlite.Path=/srv/o.db", "Http.SiteBase=/srv/site",
              "Http.HTMLTemplate=/srv/t.tmpl", "write-config", conf.string()});
  ASSERT_EQ(w.status, 0) << w.err;
  struct stat st {};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string written = Read(conf);
  EXPECT_EQ(written.find('#'), std::string::npos);

  RunResult again = Orvane({"-c", conf.string(), "write-config"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, written);
  EXPECT_THAT(written, HasSubstr("  Port = 8081\n"));
  EXPECT_THAT(written, HasSubstr("  QueueCapacity = 9\n"));

  RunResult json = Orvane({"-c", conf.string(), "version", "-F", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
}

TEST_F(Cli, HelpSubjects) {
  fs::path conf = File("port.conf", "[Http]\nPort = 8080\n");
  RunResult config = Orvane({"-c", conf.string(), "help", "config"});
  EXPECT_EQ(config.status, 0);
  EXPECT_THAT(config.err, HasSubstr("\tPort = INT\n\t\t# Value: 8080\n"));

  RunResult deps = Orvane({"help", "deps"});
  EXPECT_EQ(deps.status, 0);
  EXPECT_THAT(deps.err,
              HasSubstr("\n\ngithub.com/SOCI/soci\n\n  - github.com/SOCI/soci\n  - 4.0.3\n"
                        "  - [BSL-1.0]("));

  RunResult commands = Orvane({"help", "commands"});
  EXPECT_EQ(commands.status, 0);
  EXPECT_THAT(commands.err, testing::StartsWith("Usage: orvane [--config|-c]"));
  EXPECT_THAT(commands.err, HasSubstr("--diskless, -Z"));

  RunResult sub = Orvane({"reset-admin", "--help"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_THAT(sub.err, testing::StartsWith("Usage: reset-admin [--unsafe-admin-password]\n"));
}

TEST_F(Cli, DebugStartWritesTheConfigurationToTheLogFileWithoutPasswords) {
  fs::path conf = File("db.conf", "[Database.Postgres]\nPassword = 'pg-secret'\n");
  fs::path log = dir_ / "server.log";
  File("server.log", "earlier line\n");
  RunResult r = Orvane({"-c", conf.string(), "--verbose", "--debug", "-L", log.string(),
                        "Database.MySql.Password=my-secret", "Database.Driver=none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.size(), 1121u);  // the banner, and nothing else on standard output
  const std::string text = Read(log);
  EXPECT_THAT(text, testing::StartsWith("earlier line\n[ORVANE]"));  // appended
  EXPECT_THAT(text, HasSubstr("main.cpp:"));                         // debug lines carry places
  EXPECT_THAT(text, HasSubstr("Configuration:\n"));
  EXPECT_THAT(text, HasSubstr("Driver = \"none\""));
  EXPECT_THAT(text, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace orvane::e2e
