/*
 * Checks how the launcher builds srun's command line, compares tickets, shortens error output and
 * connects a started solver, all without a cluster. The first three are pure functions tested on
 * plain values. The rest start real child processes: the fixture writes small scripts to a
 * temporary directory, one standing in for srun and one for the solver, and the solver script
 * connects back to the launcher over a real socket. Those tests call Start, then AwaitStart, and
 * use the step's streams only when AwaitStart succeeded.
 */
#include "taskman/launchers/slurm_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::taskman {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAreArray;

TEST(SrunArgs, ShapeOfTheStepFromTheSettings) {
  const std::vector<std::string> tail = {"/opt/zelvikpipe", "--limit-size", "10"};
  const std::vector<std::string> shape = {"--ntasks=1", "--nodes=1"};
  struct Case {
    const char* name;
    SlurmStepSettings settings;
    std::vector<std::string> middle;  // between the fixed shape and the program
  };
  // Starts from default settings and applies one change, so each case shows only the fields it
  // depends on.
  auto with = [](auto change) {
    SlurmStepSettings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"defaults: one CPU, the cluster's partition, memory and time",
       {},
       {"--cpus-per-task=1", "--job-name=J"}},
      {"CPUs from the thread limit",
       with([](SlurmStepSettings& s) { s.thread_limit = 4; }),
       {"--cpus-per-task=4", "--job-name=J"}},
      {"CpusPerSolve wins over the thread limit",
       with([](SlurmStepSettings& s) {
         s.thread_limit = 4;
         s.slurm.CpusPerSolve = 2;
       }),
       {"--cpus-per-task=2", "--job-name=J"}},
      {"time: the hard limit and its grace, in whole minutes rounded up",
       with([](SlurmStepSettings& s) {
         // 60 s + 5 s = 65 s, which rounds up to 2 minutes. Rounding down to 1 would let the
         // cluster end the step before the grace is over.
         s.solve_timeout = 60s;
         s.hard_timeout_grace = 5s;
       }),
       {"--cpus-per-task=1", "--job-name=J", "--time=2"}},
      {"the largest limit and grace: the longest time, not a sum past the range",
       with([](SlurmStepSettings& s) {
         // 9223372036 s is the most whole seconds that 64-bit nanoseconds can hold, so adding the
         // two would overflow. The sum has to stop at the maximum instead: about 9223372036.85 s /
         // 60 = 153722867.3, rounded up to 153722868.
         s.solve_timeout = std::chrono::seconds(9223372036);
         s.hard_timeout_grace = std::chrono::seconds(9223372036);
       }),
       {"--cpus-per-task=1", "--job-name=J", "--time=153722868"}},
      {"a short limit still gets a minute",
       with([](SlurmStepSettings& s) { s.solve_timeout = 1s; }),
       {"--cpus-per-task=1", "--job-name=J", "--time=1"}},
      {"partition, memory, then the extra arguments as they are",
       with([](SlurmStepSettings& s) {
         s.slurm.Partition = "big";
         s.slurm.MemoryPerSolve = "4G";
         // The second argument holds spaces and shell characters and must stay one element,
         // neither split nor quoted.
         s.slurm.ExtraArgs = {"--qos=low", "--comment=a b; $(c)"};
       }),
       {"--cpus-per-task=1", "--job-name=J", "--partition=big", "--mem=4G", "--qos=low",
        "--comment=a b; $(c)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = shape;
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), tail.begin(), tail.end());
    // The program and its arguments must come last and unchanged, because srun takes what follows
    // the program name as the program's own arguments.
    EXPECT_THAT(SrunArgs(c.settings, "J", tail[0], {tail.begin() + 1, tail.end()}),
                ElementsAreArray(want))
        << c.name;
  }
}

TEST(TicketMatches, OnlyTheWholeTicket) {
  const std::string ticket(64, 'a');
  EXPECT_TRUE(TicketMatches(ticket, ticket));
  EXPECT_FALSE(TicketMatches(ticket, std::string(63, 'a')));
  // Differs only in the last character, so a comparison that stops early would accept it.
  EXPECT_FALSE(TicketMatches(ticket, std::string(63, 'a') + 'b'));
  EXPECT_FALSE(TicketMatches(ticket, ticket + 'a'));
  // An empty expected ticket matches nothing, not even an empty one.
  EXPECT_FALSE(TicketMatches("", ""));
}

TEST(StderrExcerpt, PrintableLinesFromTheEnd) {
  EXPECT_EQ(StderrExcerpt("srun: error: a\nsrun: error: b\n"), "srun: error: a; srun: error: b");
  // The escape character and the tab each become "?", the carriage return before the newline is
  // dropped, and the empty line adds no separator of its own.
  EXPECT_EQ(StderrExcerpt("x\x1b[31my\r\n\n\tz"), "x?[31my; ?z");
  // The limit counts the kept bytes only; the "..." that marks the cut comes on top.
  EXPECT_EQ(StderrExcerpt("0123456789", 4), "...6789");
  EXPECT_EQ(StderrExcerpt(""), "");
}

// The launcher's side of a step without a cluster: an srun stand-in that drops its options and
// runs the program here, the program a script that connects as a solver would.
class StepWithoutCluster : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/orvane-slurm-launcher-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The loop shifts away leading arguments that begin with "--" and stops at the program, so the
    // program's own "--connect" survives. With exec the program replaces the shell, and its exit
    // status counts as srun's.
    Write("srun", "#!/bin/sh\nwhile [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n");
    settings_.slurm.Srun = (dir_ / "srun").string();
    settings_.slurm.StartTimeout = 20s;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // A solver stand-in: connects to the address after --connect, sends `first`, then the ticket
  // from the environment when `then_ticket`, then the greeting, and waits for its input to end.
  std::string Solver(const std::string& first, bool then_ticket) {
    // The word "ticket" as `first` is inserted as the Python variable holding the real ticket;
    // other text becomes a bytes literal.
    return Write("solver",
                 std::string("#!/usr/bin/python3\n") +
                     "import os, socket, sys\n"
                     "host, port = sys.argv[sys.argv.index('--connect') + 1].rsplit(':', 1)\n"
                     "ticket = os.environ['ORVANE_SOLVER_TICKET'].encode()\n"
                     "first = " +
                     (first == "ticket" ? std::string("ticket") : "b'" + first + "'") +
                     "\n"
                     "s = socket.create_connection((host, int(port)))\n"
                     "s.sendall(first)\n"
                     "if " +
                     (then_ticket ? "True" : "False") +
                     ":\n"
                     "    s.close()\n"
                     "    s = socket.create_connection((host, int(port)))\n"
                     "    s.sendall(ticket)\n"
                     "s.sendall(b'ready')\n"
                     "s.recv(1)\n");
  }

  std::filesystem::path dir_;
  // The launcher takes its settings by value, so a test has to change them before it creates one.
  SlurmStepSettings settings_;
};

TEST_F(StepWithoutCluster, OnlyTheConnectionWithTheTicketBecomesTheChannel) {
  const struct {
    const char* name;
    std::string first;  // what the first connection sends
    bool then_ticket;   // a second connection then presents the ticket
    bool starts;
  } cases[] = {
      {"the ticket at once", "ticket", false, true},
      {"a stranger first, then the solver", std::string(64, 'x'), true, true},
      {"a short stranger first, then the solver", "xyz", true, true},
      {"never the ticket", std::string(64, 'x'), false, false},
  };
  for (const auto& c : cases) {
    auto launcher = NewSlurmLauncher(settings_, nullptr);
    // The final true asks for a standard input, which makes this a job step, so the null local
    // launcher is not needed.
    auto step = launcher->Start(Solver(c.first, c.then_ticket), {"--limit-size", "1"}, true);
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_TRUE((*step)->StartPending()) << c.name;
    Result<void> started = (*step)->AwaitStart();
    EXPECT_EQ(started.has_value(), c.starts) << c.name;
    if (started) {
      EXPECT_FALSE((*step)->StartPending());
      char greeting[5];
      // The script sends its greeting right after the ticket on the same connection. Reading
      // exactly "ready" shows that the ticket was taken off the stream and nothing after it was
      // lost.
      ASSERT_EQ(::read((*step)->StdoutFd(), greeting, 5), 5) << c.name;
      EXPECT_EQ(std::string(greeting, 5), "ready");
      (*step)->CloseStdin();
      // Closing the input ends the script's recv, so it exits with status 0.
      EXPECT_TRUE((*step)->Wait().Success()) << c.name;
    } else {
      // The solver gives up once its connection is closed, and srun ends with it.
      EXPECT_THAT(started.error().text(), testing::HasSubstr("did not run the solver step"));
      (*step)->Wait();
    }
  }
}

TEST_F(StepWithoutCluster, KillEndsTheWaitForTheStep) {
  auto launcher = NewSlurmLauncher(settings_, nullptr);
  // The script never connects, and its 60 s outlast the 20 s start timeout, so only the kill can
  // end the wait with the message checked below.
  auto step = launcher->Start(Write("never", "#!/bin/sh\nexec sleep 60\n"), {}, true);
  ASSERT_TRUE(step) << step.error().text();
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    (*step)->Kill();
  });
  Result<void> started = (*step)->AwaitStart();
  // Joined before the assertion, which returns from the test on failure; destroying a joinable
  // thread would terminate the program.
  killer.join();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), testing::HasSubstr("stopped before it started"));
  EXPECT_FALSE((*step)->Wait().Success());
}

TEST_F(StepWithoutCluster, SrunThatEndsFirstFailsTheStartWithItsErrors) {
  settings_.slurm.Srun =
      Write("refusing-srun", "#!/bin/sh\necho 'srun: error: no way' >&2\nexit 1\n");
  auto launcher = NewSlurmLauncher(settings_, nullptr);
  auto step = launcher->Start("/bin/true", {}, true);
  ASSERT_TRUE(step) << step.error().text();
  Result<void> started = (*step)->AwaitStart();
  ASSERT_FALSE(started);
  // The status comes from the script's "exit 1", and the text after it is its standard error
  // without the trailing newline.
  EXPECT_EQ(started.error().text(),
            "The cluster did not run the solver step (srun exit status 1): srun: error: no way");
}

}  // namespace
}  // namespace orvane::taskman
