// The command lines of the orvane binary and of orvane-client, run as processes; the client
// against the real server and the bundled solver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "problems.h"
#include "run.h"
#include "server.h"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Fixture for running the orvane binary as a process. Each test gets its own temporary directory,
// which also serves as HOME, so files written by one test cannot be seen by another and the
// directory is removed after the test.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvane-cli-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs orvane with the words; no configuration file unless the words name one, and no solver
  // search outside the test's own directory.
  RunResult Orvane(std::vector<std::string> words) {
    // The words are taken by value, so putting the binary in front as the program name leaves the
    // caller's list unchanged; the tables of cases rely on that.
    words.insert(words.begin(), ORVANE_BIN);
    return RunProgram(words, {"HOME=" + dir_.string()});
  }
  fs::path File(const std::string& name, const std::string& text) {
    // The stream is a temporary that ends with the next statement, so the text is flushed and the
    // file closed before the path is returned and a process opens it. An existing file of that
    // name is replaced.
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }
  // Returns the whole file as bytes. A file that is empty or cannot be opened reads as "", so a
  // check that something is absent means little without a check that something is present.
  static std::string Read(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(Cli, Version) {
  // The solver directory does not exist, so the lists of solvers expected below are empty while
  // the command still succeeds.
  RunResult plain = Orvane({"-c", "-", "-M", "/nonexistent", "version"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "3.0.22");

  // The first -F stands before the command word and the second after it, where it selects the
  // format. The expected output shows that "version" is still read as the command and not as the
  // value of the first -F.
  RunResult json = Orvane({"-c", "-", "-M", "/nonexistent", "-F", "version", "-F", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The text itself is compared, so the order of the keys and the lack of spaces are part of what
  // is checked.
  EXPECT_EQ(json.out, R"({"release":"","version":[3,0,22],"version-str":"3.0.22","zelvik":[]})");

  RunResult full = Orvane({"-c", "-", "-M", "/nonexistent", "version", "--format=full"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out, "ZELVIK Orvane 3.0.22\nZELVIK:\n");
}

TEST_F(Cli, DefaultConfigurationFindsTheBundledSolver) {
  // Neither -c nor -M is given, and HOME is an empty directory, so the solver has to be found by
  // the defaults alone. Exactly one entry may be listed.
  RunResult json = Orvane({"version", "-F", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["zelvik"], nlohmann::json::array({ZELVIK_VERSION}));

  // The full format lists the solver's directory, where the JSON form above lists its version.
  RunResult full = Orvane({"-c", "-", "-M", ZELVIK_BIN_DIR, "version", "-F", "full"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, std::string("ZELVIK Orvane 3.0.22\nZELVIK:\n- ") + ZELVIK_BIN_DIR + "\n");
}

TEST_F(Cli, BadCommandLinesFailWithTheirMessageAndStatusOne) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // Position matters as much as spelling: an entry before the command word is read as a setting,
  // while the same kind of word after "version" counts as an argument of the command and is one
  // too many. The value 90 fails for want of a unit.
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
    // The newline in the expected text makes sure that the message ends its line, with nothing
    // added after it.
    EXPECT_THAT(r.err, HasSubstr(c.message + "\n"));
    EXPECT_THAT(r.err, testing::StartsWith("[ORVANE]"));
    // Errors must stay off standard output, which scripts read as the result.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, ConfigurationFileErrorsStopInformationalCommands) {
  // The port is quoted and so is a string in the file; the same digits without quotes are accepted
  // in HelpSubjects. The version command has no need of a port, yet it must fail on the bad entry.
  fs::path bad = File("bad.conf", "[Http]\nPort = \"8080\"\n");
  RunResult r = Orvane({"-c", bad.string(), "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Invalid value '8080' for configuration entry 'Http.Port'\n"));

  // The table header is never closed. The column is left out of the check, so only the file and
  // the line are fixed.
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
  // The file already exists with the default mode that File gave it, so this checks that
  // write-config narrows the mode of an existing file and not just that of a new one. The mask
  // drops the file type bits.
  struct stat st {};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string written = Read(conf);
  // A '#' here would be the tail of the old content, left behind if the file were overwritten
  // without being truncated.
  EXPECT_EQ(written.find('#'), std::string::npos);

  // Without a path, write-config prints to standard output. Reading the written file and printing
  // it again has to give the same bytes, so nothing is lost or changed on the way through the
  // file.
  RunResult again = Orvane({"-c", conf.string(), "write-config"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, written);
  EXPECT_THAT(written, HasSubstr("  Port = 8081\n"));
  EXPECT_THAT(written, HasSubstr("  QueueCapacity = 9\n"));

  RunResult json = Orvane({"-c", conf.string(), "version", "-F", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
}

// A file that cannot be written fails the command, naming the file and the reason.
TEST_F(Cli, WriteConfigFailureNamesTheFile) {
  struct Case {
    fs::path file;
    std::string reason;
  };
  // The first case lacks its parent directory, which the command must not create; the second names
  // a directory as the file. Both paths are built from dir_, so the table can only be made after
  // SetUp has run.
  const Case cases[] = {
      {dir_ / "missing" / "out.conf", "No such file or directory"},
      {dir_, "Is a directory"},
  };
  for (const Case& c : cases) {
    RunResult r = Orvane({"-c", "-", "write-config", c.file.string()});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_THAT(r.err, HasSubstr("Failed to write file '" + c.file.string() + "': " + c.reason));
  }
}

TEST_F(Cli, HelpSubjects) {
  // The port is set in a file so that the help text can be seen to show the value in force, next
  // to the type of the entry.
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

  // Help asked of a subcommand starts with that subcommand's own usage, not with the usage of
  // orvane as a whole.
  RunResult sub = Orvane({"reset-admin", "--help"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_THAT(sub.err, testing::StartsWith("Usage: reset-admin [--unsafe-admin-password]\n"));
}

TEST_F(Cli, DebugStartWritesTheConfigurationToTheLogFileWithoutPasswords) {
  fs::path conf = File("db.conf", "[Database.Postgres]\nPassword = 'pg-secret'\n");
  fs::path log = dir_ / "server.log";
  // The log exists before the start, so that appending can be told from overwriting.
  File("server.log", "earlier line\n");
  RunResult r = Orvane({"-c", conf.string(), "--verbose", "--debug", "-L", log.string(),
                        "Database.MySql.Password=my-secret", "Database.Driver=none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.size(), 1121u);  // the banner, and nothing else on standard output
  const std::string text = Read(log);
  EXPECT_THAT(text, testing::StartsWith("earlier line\n[ORVANE]"));  // appended
  EXPECT_THAT(text, HasSubstr("app.cpp:"));                          // debug lines carry places
  EXPECT_THAT(text, HasSubstr("Configuration:\n"));
  EXPECT_THAT(text, HasSubstr("Driver = \"none\""));
  // One word covers both passwords: pg-secret comes from the configuration file and my-secret from
  // the command line.
  EXPECT_THAT(text, Not(HasSubstr("secret")));
}

// A market split with slacks: pick 0/1 values so that each weighted sum hits its target,
// missing it as little as possible. There are solutions from the start, and branch and bound
// cannot prove the best one in useful time.
std::string HardMip() {
  std::string lp = "Minimize\n obj:";
  // The objective is the sum of all slacks, that is, the total distance of the six rows from their
  // targets.
  for (int i = 0; i < 6; ++i) lp += " + sp" + std::to_string(i) + " + sn" + std::to_string(i);
  lp += "\nSubject To\n";
  // A fixed seed gives the same problem on every run. The type must stay unsigned, since the
  // generator relies on wrapping around, which would be undefined for a signed type.
  unsigned s = 13;
  for (int i = 0; i < 6; ++i) {
    long sum = 0;
    std::string row = " r" + std::to_string(i) + ":";
    for (int j = 0; j < 50; ++j) {
      s = s * 1103515245 + 12345;
      // The low bits of such a generator repeat quickly, so the upper ones are used. From seed 13
      // the first state is 1460808642; shifted right by 16 it is 22290, and modulo 100 the first
      // coefficient is 90.
      int a = static_cast<int>((s >> 16) % 100);
      sum += a;
      row += " + " + std::to_string(a) + " x" + std::to_string(j);
    }
    // The target is half the row's sum, rounded down: a sum of 2481 gives 1240. Setting every x to
    // 0 and sp to the target meets the row, so a feasible point exists whatever the coefficients
    // are.
    lp += row + " + sp" + std::to_string(i) + " - sn" + std::to_string(i) + " = " +
          std::to_string(sum / 2) + "\n";
  }
  // Only the x are binary. The slacks keep the LP format's default of continuous and not negative.
  lp += "Binary\n";
  for (int j = 0; j < 50; ++j) lp += " x" + std::to_string(j) + "\n";
  return lp + "End\n";
}

// The first bytes of the stored solution (zstd-compressed).
constexpr const char* kZstdMagic = "\x28\xb5\x2f\xfd";

// Counts the places where `part` starts. The search moves on by one character, so overlapping
// matches count too: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// orvane-client against the real server, which runs the bundled solver; solves end after a few
// seconds, so that a hard problem shows its progress and still ends.
class Client : public testing::Test {
 protected:
  // One server is started for the whole suite, so its log gathers the jobs of every test run so
  // far; a test that reads the log has to pick out its own lines.
  static void SetUpTestSuite() {
    server_ = new ServerProcess(
        {"--unsafe", "--enable-user-api", "--enable-anonymous-submit", "Tasks.TimeLimit=3s"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-client-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The port is asked of the running server, so this may only be called once SetUpTestSuite has
  // created it.
  static std::string Url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // The client's words with the server's address first.
  static std::vector<std::string> Words(std::vector<std::string> words) {
    words.insert(words.begin(), {CLIENT_BIN, "-s", Url()});
    return words;
  }
  static RunResult RunClient(std::vector<std::string> words) { return RunProgram(Words(words)); }
  std::string File(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  static ServerProcess* server_;
  fs::path dir_;
};
ServerProcess* Client::server_ = nullptr;

TEST_F(Client, MalformedProblemFailsWhateverFormatIsAsked) {
  const std::string bad = File("bad.mps", "NAME bad\nROWS\n garbage here\nENDATA\n");
  const std::vector<std::vector<std::string>> commands = {
      {"solve", bad, "-a", "text/plain"},       {"solve", bad},
      {"solve", bad, "-a", "application/json"}, {"stream", bad},
      {"stream", bad, "-a", "text/plain"},      {"background", bad, "-a", "text/plain"},
  };
  for (const auto& words : commands) {
    // The label is the command plus the format, such as "solve text/plain", or just "solve"
    // without one. It reads the fourth word whenever there are more than two, so a command in this
    // table must have either two words or at least four.
    std::string name = words[0] + (words.size() > 2 ? " " + words[3] : "");
    RunResult r = RunClient(words);
    EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_THAT(r.err, HasSubstr("ZVX_RES_ERR_READ")) << name;
    EXPECT_THAT(r.err, HasSubstr("Malformed MPS data: line 3: unknown row type 'garbage'\n"))
        << name;
  }
  // The job that the malformed problem left answers the same when its solution is asked for.
  RunResult submitted = RunClient({"submit", bad});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  // The token is the first line of the output. Without a newline, find gives npos and substr takes
  // the whole text.
  std::string token(submitted.out.substr(0, submitted.out.find('\n')));
  // Following the job to its end comes first, so that the request for its solution below meets a
  // finished job. The failure must also leave no output file, which the last check confirms.
  ASSERT_EQ(RunClient({"solve", "--job", token, "-o", (dir_ / "sol").string()}).status, 1);
  RunResult solution = RunClient({"solution", token, "-a", "text/plain"});
  EXPECT_EQ(solution.status, 1);
  EXPECT_EQ(solution.out, "");
  EXPECT_THAT(solution.err, HasSubstr("the job ended without a solution: Malformed MPS data"));
  EXPECT_FALSE(fs::exists(dir_ / "sol"));
}

TEST_F(Client, StreamClosesWithOneLine) {
  const std::string afiro = std::string(TESTDATA_DIR) + "/netlib/afiro.mps";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* solution_part;  // in standard output
  };
  const Case cases[] = {
      {"the stored solution", {"stream", afiro}, kZstdMagic},
      {"the text report", {"stream", afiro, "-a", "text/plain"}, "Objective:   -464.7531429\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunClient(c.words);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    // The closing line goes to standard error and must appear exactly once, whichever format the
    // solution is asked for in.
    EXPECT_EQ(Count(r.err, ": response ZVX_RES_OK, termination ZVX_RES_OK"), 1u) << c.name << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.solution_part)) << c.name;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << c.name;  // no terminal: no progress line
  }
}

TEST_F(Client, TerminalShowsTheTextReportAndTheProgress) {
  const std::string hard = File("hard.lp", HardMip());
  RunResult r = RunOnScreen(Words({"stream", hard}));
  ASSERT_EQ(r.status, 0) << r.out;
  // A progress line, rewritten in place, with the figures of a solve under way.
  static const std::regex kProgress(
      R"(\r\d+\.\d s  nodes \d+  incumbent (-|[-0-9.e+]+)  bound (-|[-0-9.e+]+)  gap (-|[0-9.]+%))");
  // A search rather than a full match, since one progress line anywhere in the output is enough. A
  // dash stands in the pattern for a figure without a number.
  EXPECT_TRUE(std::regex_search(r.out, kProgress)) << r.out;
  // The server's limit of 3s ends the solve. Reaching it is still a successful response, with only
  // the termination code telling the difference.
  EXPECT_EQ(Count(r.out, ": response ZVX_RES_OK, termination ZVX_RES_TRM_MAX_TIME"), 1u) << r.out;
  // The text report instead of the binary solution.
  EXPECT_THAT(r.out, HasSubstr("Termination: ZVX_RES_TRM_MAX_TIME\nStatus:      FEASIBLE\n"));
  EXPECT_EQ(r.out.find(kZstdMagic), std::string::npos);

  // Without a terminal the same command keeps what scripts get.
  RunResult piped = RunClient({"stream", hard});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  // Position 0 means that nothing at all comes before the solution's bytes, so the output can be
  // saved to a file as it is.
  EXPECT_EQ(piped.out.find(kZstdMagic), 0u);
}

TEST_F(Client, TextReportsOfServerAndLocalSolveAgree) {
  struct Case {
    const char* file;
    const char* status;
    // Null for the case that has an optimum; it then expects an objective line instead of a
    // closing sentence.
    const char* says;
  };
  const Case cases[] = {
      {"own/own_infeasible.lp", "INFEASIBLE",
       "There is no feasible solution: no point meets every constraint and bound."},
      {"own/own_unbounded.lp", "UNBOUNDED",
       "There is no bounded solution: the objective improves without limit."},
      {"own/own_mip.lp", "OPTIMAL", nullptr},
  };
  // The solve time differs from run to run.
  static const std::regex kTime("Solve time:  [0-9.]+ s\n");
  for (const Case& c : cases) {
    const std::string file = std::string(TESTDATA_DIR) + "/" + c.file;
    RunResult served = RunClient({"solve", file, "-a", "text/plain"});
    ASSERT_EQ(served.status, 0) << c.file << "\n" << served.err;
    // The solver run directly on the same file gives the reference text. Once the line with the
    // solve time is removed from both, the two reports must be identical.
    RunResult local = RunProgram({std::string(ZELVIK_BIN_DIR) + "/zelvik", file});
    ASSERT_EQ(local.status, 0) << c.file << "\n" << local.err;
    EXPECT_EQ(std::regex_replace(served.out, kTime, ""), std::regex_replace(local.out, kTime, ""))
        << c.file;
    EXPECT_THAT(served.out, HasSubstr(std::string("\nStatus:      ") + c.status + "\n"));
    if (c.says != nullptr) {
      // The sentence must be the last thing in the report, after a blank line, and no objective
      // may be shown for a problem without an optimum.
      EXPECT_THAT(served.out, testing::EndsWith(std::string("\n\n") + c.says + "\n")) << c.file;
      EXPECT_THAT(served.out, Not(HasSubstr("Objective"))) << c.file;
    } else {
      EXPECT_THAT(served.out, HasSubstr("Objective:   -6\n")) << c.file;
    }
  }
}

TEST_F(Client, VersionsOfClientAndServer) {
  RunResult own = RunProgram({CLIENT_BIN, "--version"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "orvane-client 3.0.22\n");
  // With a server address the client adds the server's version on a second line; without one, as
  // above, it prints only its own.
  RunResult both = RunClient({"--version"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, "orvane-client 3.0.22\nserver 3.0.22\n");
}

// One information line for each step of a job, in key=value form, without the job token; the
// per-request lines stay at the debug level.
TEST_F(Client, ServerLogsEachJobOnceCreatedStartedAndFinished) {
  const std::string afiro = std::string(TESTDATA_DIR) + "/netlib/afiro.mps";
  const std::string bad = File("bad.lp", "garbage\n");
  RunResult good = RunClient({"solve", afiro, "-o", (dir_ / "sol").string()});
  ASSERT_EQ(good.status, 0) << good.err;
  RunResult refused = RunClient({"solve", bad, "-a", "text/plain"});
  ASSERT_EQ(refused.status, 1);
  // The token lies between the first four characters of standard error and the first colon. With
  // the token abc the colon is at 7, so substr(4, 3) returns it.
  RunResult fetched =
      RunClient({"solution", "-a", "application/json", good.err.substr(4, good.err.find(':') - 4)});
  ASSERT_EQ(fetched.status, 0) << fetched.err;

  const std::string log = server_->Output();
  struct Case {
    // A reference to one of the results above, which outlive the table.
    const RunResult& run;
    std::string size;
    std::string type;
    std::string outcome;
  };
  // The size is that of the problem in bytes: "garbage" and its newline make 8. A job whose
  // problem cannot be read still ends as completed, with the error in res and a dash for the
  // termination it never reached.
  const Case cases[] = {
      {good, "3327", "application/x-zelvik-mps", "state=completed res=ZVX_RES_OK trm=ZVX_RES_OK"},
      {refused, "8", "application/x-zelvik-lp", "state=completed res=ZVX_RES_ERR_READ trm=-"},
  };
  for (const Case& c : cases) {
    const std::string token = c.run.err.substr(4, c.run.err.find(':') - 4);
    EXPECT_EQ(log.find(token), std::string::npos) << "the job token is in the log";
    std::smatch m;
    const std::regex created("Job created: job=(\\d+) user=\"<anon>\" size=" + c.size + " type=\"" +
                             c.type + "\"\n");
    // The match refers to positions inside `log`, so `log` has to be a named string that stays
    // unchanged while m is in use. The captured number then ties the other two lines to the same
    // job.
    ASSERT_TRUE(std::regex_search(log, m, created)) << c.type << "\n" << log;
    const std::string job = m[1];
    const std::string wait = " wait=[0-9]+\\.[0-9]{3}s";
    EXPECT_TRUE(std::regex_search(log, std::regex("Job started: job=" + job +
                                                  " user=\"<anon>\" size=" + c.size + wait + "\n")))
        << job << "\n"
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex("Job finished: job=" + job + " user=\"<anon>\" size=" + c.size + " " +
                        c.outcome + wait + " run=[0-9]+\\.[0-9]{3}s\n")))
        << job << "\n"
        << log;
    // Created, started and finished make three lines. The space after the number keeps job=1 from
    // also counting the lines of job=12.
    EXPECT_EQ(Count(log, "job=" + job + " "), 3u) << log;
  }
  EXPECT_THAT(log, Not(HasSubstr("Request accepts")));
}

}  // namespace
}  // namespace orvane::e2e
