// The fake solver does what its script says, byte for byte, since the task manager's tests
// rely on it to produce exactly the faults they check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "msgio/basicstream.h"
#include "process/process.h"

namespace orvane::fakes {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kBinDir = FAKE_ZELVIK_BIN_DIR;
// The tests expect zelvikpipe to print exactly this text for --version, with no newline added,
// while zelvik puts a prefix before it and a newline after it.
const std::string kVersion = FAKE_ZELVIK_VERSION_TEXT;
// A fake that ended early must fail our writes, not end the test program.
const bool kSigpipeIgnored = (process::IgnoreSigpipe(), true);

// Builds the message that hands the fake its script: a title line, one header, an empty line, then
// the script as the payload. A conversation that opens with another title ends with code 4.
std::string Data(const std::string& script) {
  return "data\ncontent-type:application/x-zelvik-task\n\n" + script;
}

// Blocks until every writer has closed the other end, or a read fails, and returns what came
// before.
std::string ReadAllFd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and path_ takes its copy
    // before tmpl goes out of scope.
    std::string tmpl = (fs::temp_directory_path() / "fakezelvik-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // remove_all deletes a symbolic link itself and not its target, so the real program in kBinDir
  // survives.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A solver directory of the test's own, with a start-up script beside a link to the fake.
fs::path SolverDirWithPreScript(const TempDir& tmp, const std::string& pre) {
  // The tests depend on the fake looking for its script beside the link it was started through,
  // not in the directory the link points to.
  fs::create_symlink(fs::path(kBinDir) / "zelvikpipe", tmp.path() / "zelvikpipe");
  // The temporary stream is closed at the end of this statement, so the whole script is in the
  // file before the solver starts.
  std::ofstream(tmp.path() / "fakezelvik.pre") << pre;
  return tmp.path();
}

// What one run of the fake shows to the outside. When greeting_error is set, nothing was sent, and
// messages and broken are empty; messages that came whole before a cut stay in messages.
struct Conversation {
  std::optional<Error> greeting_error;
  std::vector<std::string> messages;  // as received, in order
  std::optional<Error> broken;        // the error that cut a message off
  process::ExitStatus status;
  std::string err;  // standard error
};

// Runs the fake from `dir`: takes its greeting, sends `to_send` (each a whole message), closes
// its input, and reads its messages until its output ends.
Conversation Converse(const std::vector<std::string>& to_send, const fs::path& dir = kBinDir,
                      std::vector<std::string> args = {}) {
  process::Options o;
  o.program = (dir / "zelvikpipe").string();
  o.args = std::move(args);
  o.stderr_mode = process::Stdio::kPipe;
  auto p = process::Process::Start(std::move(o));
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and the empty result is returned below.
  EXPECT_TRUE(p) << p.error().text();
  Conversation c;
  if (!p) return c;
  {
    auto io = msgio::NewBasicMessageIO((*p)->stdout_fd(), (*p)->stdin_fd());
    if (!io) {
      c.greeting_error = io.error();
    } else {
      // All messages go out before the first reply is read, so they have to be small enough for
      // the pipe to hold whatever the fake has not read yet.
      for (const std::string& m : to_send) {
        EXPECT_TRUE((*io)->NewMessage());
        EXPECT_TRUE((*io)->Write(m).has_value());
        EXPECT_TRUE((*io)->EndMessage());
      }
      (*p)->CloseStdin();
      // A message cut off midway still arrives here and fails in ReadAll, which is where broken
      // gets its value.
      while (auto m = (*io)->MsgChan().Receive()) {
        auto body = m->ReadAll();
        if (!body) {
          c.broken = body.error();
          break;
        }
        c.messages.push_back(*body);
      }
    }
  }
  (*p)->CloseStdin();
  // The wait comes before standard error is read, so the fake must write less there than a pipe
  // holds; otherwise it would block on writing while this blocks on waiting.
  c.status = (*p)->Wait();
  c.err = ReadAllFd((*p)->stderr_fd());
  return c;
}

TEST(FakeZelvikTest, ActsByItsName) {
  TempDir tmp;
  fs::path solution = tmp.path() / "solution.b.zst";
  // The s suffix keeps all 5 bytes; a plain literal would end at the zero byte.
  std::ofstream(solution, std::ios::binary) << "SOL\0\x01"s;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  // resform takes the solution's path and a dash with an extension. It answers with the extension,
  // minus its dot, on the first line and the file's bytes after it, so "-.jtask.gz" gives "resform
  // jtask.gz".
  const Case cases[] = {
      {"zelvikpipe", {"--version"}, kVersion},
      {"zelvik", {"--version"}, "ZELVIK Version " + kVersion + "\n"},
      {"resform", {solution.string(), "-.jtask.gz"}, "resform jtask.gz\nSOL\0\x01"s},
      {"resform", {solution.string(), "-.txt"}, "resform txt\nSOL\0\x01"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Options o;
    o.program = kBinDir + "/" + c.name;
    o.args = c.args;
    auto out = process::Run(std::move(o));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->status.Success()) << out->status.String();
    EXPECT_EQ(out->out, c.out);
  }

  process::Options missing;
  missing.program = kBinDir + "/resform";
  missing.args = {(tmp.path() / "none").string(), "-.b"};
  missing.stderr_mode = process::Stdio::kPipe;
  auto out = process::Run(std::move(missing));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->status.code, 1);
  EXPECT_THAT(out->err, HasSubstr("cannot read"));
}

TEST(FakeZelvikTest, VersionFileBesideTheProgramReplacesTheVersion) {
  TempDir tmp;
  fs::create_symlink(fs::path(kBinDir) / "zelvikpipe", tmp.path() / "zelvikpipe");
  // What this file holds is the whole expected output, in place of kVersion.
  std::ofstream(tmp.path() / "fakezelvik.version") << "";
  process::Options o;
  o.program = (tmp.path() / "zelvikpipe").string();
  o.args = {"--version"};
  auto out = process::Run(std::move(o));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, "");
}

TEST(FakeZelvikTest, ScriptedConversations) {
  std::string filled = "ok\nres:ZVX_RES_OK\n\n";
  // The pattern repeats every 251 bytes, which divides no power of two, so a lost or doubled block
  // shows: byte 65536 has the value 25, not 0.
  for (int i = 0; i < 70000; ++i) filled += static_cast<char>(i % 251);
  std::vector<std::string> flood(3000, "log\n\nline\n");
  // The reply to the script's first line comes before the 3000 log messages, which makes 3001 in
  // all.
  flood.insert(flood.begin(), "ok\n\n");

  struct Case {
    std::string what;
    std::vector<std::string> send;
    std::vector<std::string> want;
    int code = 0;
    int signal = 0;
  };
  // Apart from codes the script asks for, the fake ends with 2 for a faulty script, 3 when an
  // awaited message does not come, 4 when the first message is missing or not data, and 5 when it
  // writes to its closed output. A faulty script is refused as a whole: "send ok" before a bad
  // line sends nothing.
  const Case cases[] = {
      {"a whole plain solve",
       {Data("send ok\n"
             "await start\n"
             "send log -- \"first line\\n\"\n"
             "send stats memusekb:2048 cpuloadpct:abc\n"
             "send ok res:ZVX_RES_OK trm:ZVX_RES_OK_STOPPED -- solution \"bytes\"\n"),
        "start\ncallback:STATS\nstream:LOG\n\n"},
       {"ok\n\n", "log\n\nfirst line\n", "stats\nmemusekb:2048\ncpuloadpct:abc\n\n",
        "ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_OK_STOPPED\n\nsolutionbytes"}},
      {"failure text with a zero byte",
       {Data("send fail res:ZVX_RES_ERR_LOAD -- \"cannot read\\0\"")},
       {"fail\nres:ZVX_RES_ERR_LOAD\n\ncannot read\0"s}},
      {"unknown title with headers and payload",
       {Data("send mystery a:1 b:2 -- payload")},
       {"mystery\na:1\nb:2\n\npayload"}},
      {"message written exactly",
       {Data("sendraw \"ok\\r\\nres:X\\r\\n\\r\\n\\x80sol\"")},
       {"ok\r\nres:X\r\n\r\n\x80sol"}},
      {"payload over several frames", {Data("sendfill ok 70000 res:ZVX_RES_OK")}, {filled}},
      {"flood of log lines", {Data("send ok\nrepeat 3000 send log -- \"line\\n\"")}, flood},
      {"header of the last message from the server",
       {Data("send ok\nreflect log\nawait *\nreflect log"), "stop\nwhy:test\n\nignored"},
       {"ok\n\n", "log\n\ndata\ncontent-type:application/x-zelvik-task\n\n",
        "log\n\nstop\nwhy:test\n\n"}},
      {"exit code after some output", {Data("send ok\nexit 7\nsend log")}, {"ok\n\n"}, 7},
      {"crash", {Data("send ok\ncrash")}, {"ok\n\n"}, 0, SIGSEGV},
      {"death by a given signal", {Data("kill 15")}, {}, 0, SIGTERM},
      {"output ends before the final message, process goes on",
       {Data("send ok\nclose-stdout\nsleep 1")},
       {"ok\n\n"}},
      {"writing after closing the output", {Data("close-stdout\nsend log")}, {}, 5},
      {"unexpected message while awaiting",
       {Data("send ok\nawait start"), "stop\n\n"},
       {"ok\n\n"},
       3},
      {"input ends while awaiting", {Data("send ok\nawait start")}, {"ok\n\n"}, 3},
      {"first message is not data", {"start\n\nsend ok"}, {}, 4},
      {"no message at all", {}, {}, 4},
      {"script fault stops before anything runs", {Data("send ok\nfrobnicate 3")}, {}, 2},
      {"unterminated quote", {Data("send log -- \"open")}, {}, 2},
      {"number expected", {Data("sleep soon")}, {}, 2},
      {"comments and empty lines",
       {Data("# reply\n\n   \nsend ok # not a comment here")},
       {"ok\n#\nnot\na\ncomment\nhere\n\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation got = Converse(c.send);
    ASSERT_FALSE(got.greeting_error) << got.greeting_error->text();
    EXPECT_FALSE(got.broken) << got.broken->text();
    EXPECT_THAT(got.messages, ElementsAreArray(c.want));
    // Code and signal are checked together, since a process killed by a signal also reports code 0
    // here.
    EXPECT_EQ(got.status.code, c.code) << got.err;
    EXPECT_EQ(got.status.signal, c.signal) << got.err;
    if (c.code == 2) {
      EXPECT_THAT(got.err, HasSubstr("fakezelvikpipe: problem line"));
    }
  }
}

TEST(FakeZelvikTest, ReportsItsArguments) {
  Conversation got =
      Converse({Data("args log")}, kBinDir, {"--limit-items", "10", "--limit-time", "5"});
  // Each argument gets a line of its own in the payload, and the program's name is not among them.
  EXPECT_THAT(got.messages, ElementsAreArray({"log\n\n--limit-items\n10\n--limit-time\n5\n"}));
}

TEST(FakeZelvikTest, FrameCutOffInTheMiddle) {
  // A final frame that announces 5 bytes and brings 2.
  Conversation got = Converse({Data("send ok\nraw \"\\x80\\x05ab\"")});
  // The message before the cut still arrives whole. Unlike sendraw, which frames its bytes as a
  // message, raw puts them on the output as they are, so the script can spoil the framing itself.
  EXPECT_THAT(got.messages, ElementsAreArray({"ok\n\n"}));
  ASSERT_TRUE(got.broken);
  EXPECT_TRUE(got.broken->Is(msgio::UnexpectedEnd)) << got.broken->text();
}

TEST(FakeZelvikTest, StartUpScriptDecidesTheGreeting) {
  struct Case {
    std::string pre;
    bool greets;
    int code;
  };
  // The start-up script is also checked before it runs: in the last case the valid first line
  // sends no greeting, because the second is unknown.
  const Case cases[] = {
      {"greeting", true, 0},
      {"greeting rea\nexit 0", false, 0},
      {"stderr \"no greeting\\n\"\nexit 3", false, 3},
      {"greeting \"ready\"\nsend log -- early", true, 0},
      {"greeting\nbogus", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pre);
    // A new directory for each case, because create_symlink throws when the link already exists.
    TempDir tmp;
    Conversation got = Converse({Data("send ok")}, SolverDirWithPreScript(tmp, c.pre));
    EXPECT_EQ(!got.greeting_error.has_value(), c.greets);
    // A greeting cut short, as with "rea", is reported in the same way as none at all.
    if (got.greeting_error) {
      EXPECT_TRUE(got.greeting_error->Is(msgio::EndOfData));
    }
    EXPECT_EQ(got.status.code, c.code) << got.err;
  }
  TempDir tmp;
  Conversation early =
      Converse({Data("send ok")}, SolverDirWithPreScript(tmp, "greeting\nsend log -- early"));
  EXPECT_THAT(early.messages, ElementsAreArray({"log\n\nearly", "ok\n\n"}));
}

TEST(FakeZelvikTest, PidFileAndHang) {
  TempDir tmp;
  fs::path pidfile = tmp.path() / "pid";
  // Converse would not do here: it reads until the output ends, which a hanging fake does not let
  // happen.
  process::Options o;
  o.program =
      (SolverDirWithPreScript(tmp, "pidfile " + pidfile.string() + "\ngreeting") / "zelvikpipe")
          .string();
  auto p = process::Process::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().text();
  {
    auto io = msgio::NewBasicMessageIO((*p)->stdout_fd(), (*p)->stdin_fd());
    ASSERT_TRUE(io) << io.error().text();
    ASSERT_TRUE((*io)->NewMessage());
    ASSERT_TRUE((*io)->Write(Data("send ok\nhang")).has_value());
    ASSERT_TRUE((*io)->EndMessage());
    auto m = (*io)->MsgChan().Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->ReadAll(), "ok\n\n");
    // The pid is in the file by now, because the start-up script writes it before the greeting,
    // and the greeting and a reply have both been read.
    std::ifstream f(pidfile);
    pid_t pid = 0;
    f >> pid;
    EXPECT_EQ(pid, (*p)->pid());
    // Hanging, it neither ends nor closes its output, even with its input gone.
    (*p)->CloseStdin();
    EXPECT_FALSE((*p)->TryWait());
    (*p)->Kill();
  }
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
}

}  // namespace
}  // namespace orvane::fakes
