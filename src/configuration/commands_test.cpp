/*
 * Exercises InitArgs from argument lists to the resulting Startup or error text. Most tests go
 * through Parse, which puts fixed words in front so that neither a configuration file nor
 * installed solvers are needed. The precedence test calls InitArgs directly because it brings its
 * own file. Table tests loop over cases, and an ASSERT that fails ends the whole test, while an
 * EXPECT lets the loop go on.
 */
#include "configuration/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orvane::configuration {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// No configuration file and no solver search outside a path that does not exist, unless the
// words say otherwise.
Result<Startup> Parse(std::vector<std::string> words) {
  // These words go in front so that a case can still give its own "-c" later, as the missing-file
  // row in Errors does.
  words.insert(words.begin(), {"-c", "-", "-M", "/nonexistent"});
  return InitArgs(words);
}

TEST(InitArgs, NamesTheCommandAndWhatItPrints) {
  struct Case {
    std::vector<std::string> words;
    Command command;
    // Compared as a prefix: "" matches any output, so such rows check the command alone.
    std::string output_start;
  };
  const Case cases[] = {
      {{}, Command::kServe, ""},
      {{"initialize"}, Command::kInitialize, ""},
      {{"reset-admin"}, Command::kResetAdmin, ""},
      {{"write-config"}, Command::kWriteConfig, ""},
      {{"version"}, Command::kVersion, "3.0."},
      {{"version", "-F", "full"}, Command::kVersion, "ZELVIK Orvane 3.0."},
      {{"help", "commands"}, Command::kHelp, "Usage: orvane [--config|-c]"},
      {{"help", "config"}, Command::kHelp, ""},
      {{"--help"}, Command::kHelp, "Usage: orvane [--config|-c]"},
      // The sub-command's own help; the arguments it lacks are not asked for.
      {{"help", "-h"}, Command::kHelp, "Usage: help SUBJECT\n"},
      {{"version", "--help"}, Command::kHelp, "Usage: version [--format|-F]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Result<Startup> s = Parse(c.words);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->command, c.command);
    EXPECT_THAT(s->output, StartsWith(c.output_start));
  }
}

TEST(InitArgs, OptionsWinOverTheFileAndTheOverrides) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/orvane-args-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path conf = dir / "orvane.conf";
  std::ofstream(conf) << "[Http]\nPort = 8080\nHostname = \"file\"\n[API]\nUnsafe = false\n";

  // The port is given three times, 8080 in the file, 8081 as an override and 8082 as an option, so
  // the value read back shows which source won.
  Result<Startup> s = InitArgs({"-c", conf.string(), "-M", "/nonexistent", "Http.Port=8081",
                                "Tasks.QueueCapacity=9", "-p", "8082", "--unsafe", "-j", "3", "-M",
                                "relative", "initialize", "--unsafe-admin-password", "pw"});
  // Removed before the first assertion, since a failing ASSERT_TRUE returns at once and would
  // leave the directory behind.
  fs::remove_all(dir);
  ASSERT_TRUE(s) << s.error().text();
  const Configuration& c = s->config;
  EXPECT_EQ(c.fileName, conf.string());
  EXPECT_EQ(c.Http.Port, 8082);
  EXPECT_EQ(c.Http.Hostname, "file");
  EXPECT_EQ(c.Tasks.QueueCapacity, 9);
  EXPECT_EQ(c.Tasks.NumWorkers, 3);
  EXPECT_TRUE(c.API.Unsafe);
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.ResetAdminPassword, "pw");
  // "-M" adds up over its uses, and the relative entry is resolved against the working directory.
  EXPECT_EQ(c.Paths.Zelvik,
            (std::vector<std::string>{"/nonexistent", (fs::current_path() / "relative").string()}));
  EXPECT_EQ(s->command, Command::kInitialize);
}

TEST(InitArgs, WriteConfigNamesItsFile) {
  Result<Startup> s = Parse({"write-config", "/tmp/out.conf"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->write_file, "/tmp/out.conf");
}

TEST(InitArgs, Errors) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "Undefined argument '--bogus'"},
      {{"help"}, "Incorrect number of positional arguments"},
      {{"Tasks.Timout=90s"}, "Unrecognized configuration entry 'Tasks.Timout=90s'"},
      {{"-c", "/nonexistent/orvane.conf"}, "Failed to open configuration file"},
      {{"Tasks.Launcher=Slurm"}, "Tasks.Launcher must be \"local\" or \"slurm\", not \"Slurm\""},
      {{"Slurm.CpusPerSolve=-2"}, "Slurm.CpusPerSolve must be 0 or more, not -2"},
      {{"Slurm.StartTimeout=0s"}, "Slurm.StartTimeout must be positive"},
  };
  for (const Case& c : cases) {
    Result<Startup> s = Parse(c.words);
    ASSERT_FALSE(s) << c.message;
    EXPECT_THAT(s.error().text(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace orvane::configuration
