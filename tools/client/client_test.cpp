// The client's commands against a local HTTP server that answers like the solver API.
#include "client/client.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>

#include <gtest/gtest.h>

#include "client/fake_server.h"

namespace orvane::client {
namespace {

namespace fs = std::filesystem;
using testing::EncodeMessage;
using testing::FakeRequest;
using testing::FakeServer;
using testing::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Replies announce this token in their headers, and the checks expect the client to print it or
// send it back, so both sides have to share the constant.
constexpr const char* kToken = "0c9a7a4e-5d1b-4a57-9a43-2f1c1d7c6b11";
constexpr const char* kProblem = "NAME afiro\nROWS\n N COST\nENDATA\n";

// A file that cannot be opened gives an empty string, not an error, so a match with non-empty
// content also proves that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A text stream that lets a test wait until some text has been written to it.
class WatchedText : public std::streambuf {
 public:
  // The predicate searches the whole text gathered so far, so text that arrived before the call,
  // or in several pieces, is found too. Returns false when the time runs out, which lets the
  // caller go on and fail its own check.
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    // Only a guard against a hang: the text normally arrives at once.
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 protected:
  // The buffer has no put area, so whatever a stream writes comes straight here or to overflow and
  // cannot sit unseen. The notification is what wakes WaitFor.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }
  // Single characters arrive here. The lock must not be taken in this method: xsputn takes it, and
  // one thread cannot lock a std::mutex twice.
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) {
      char c = static_cast<char>(ch);
      xsputn(&c, 1);
    }
    return ch;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("client_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    problem_ = (dir_ / "afiro.mps").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the test hands its path to the client.
    std::ofstream(problem_) << kProblem;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts the server option in front of the caller's words, so {"version"} runs as --server URL
  // version. Both streams count as no terminal here; tests about terminals call client::Run
  // themselves.
  Outcome RunClient(const FakeServer& server, std::vector<std::string> args,
                    const char* env_token = nullptr) {
    args.insert(args.begin(), {"--server", server.url()});
    std::ostringstream out, err;
    int status = client::Run(args, env_token, out, err);
    return {status, out.str(), err.str()};
  }

  fs::path dir_;
  std::string problem_;
};

Headers JobHeaders() { return {{"X-Zelvik-Job-Token", kToken}, {"X-Zelvik-Token", kToken}}; }

// The value given for the environment variable must arrive as the access token header and the file
// unchanged as the body. The printed token gets a line end that the reply's body does not have.
TEST_F(ClientTest, SubmitUploadsTheFileAndPrintsTheToken) {
  FakeServer server([](const FakeRequest&, Reply& reply) {
    Headers h = JobHeaders();
    h.emplace_back("Content-Type", "text/plain");
    reply.Send(200, h, kToken);
  });
  Outcome o = RunClient(server, {"submit", problem_, "--solver-version", "10.1"}, "secret-env");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(kToken) + "\n");
  std::vector<FakeRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/submit");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-zelvik-mps");
  EXPECT_EQ(reqs[0].Header("X-Zelvik-Request-Ver"), "10.1");
  EXPECT_EQ(reqs[0].Header("X-Zelvik-Access-Token"), "secret-env");
  EXPECT_EQ(reqs[0].Header("Accepts"), "text/plain");
  EXPECT_EQ(reqs[0].body, kProblem);
}

// The address ends in a slash and the route starts with one, so the join has to drop one of them:
// /orvane/ and /api/v1/version become /orvane/api/v1/version. The option also stands after the
// command here, where RunClient puts it in front.
TEST_F(ClientTest, ServerPathPrefixIsKept) {
  FakeServer server([](const FakeRequest&, Reply& reply) {
    reply.Send(200, {{"Content-Type", "text/plain"}}, "3.0.22");
  });
  std::ostringstream out, err;
  ASSERT_EQ(client::Run({"version", "-s", server.url() + "/orvane/"}, nullptr, out, err), 0)
      << err.str();
  EXPECT_EQ(out.str(), "3.0.22\n");
  EXPECT_EQ(server.requests().at(0).target, "/orvane/api/v1/version");
}

// Each case is one canned reply and what the client must make of it. The HTTP status alone does
// not decide: a 200 may carry the solver's message instead of a solution, and a 204 may stand for
// a finished or an unfinished job, so the response code header matters as well.
TEST_F(ClientTest, WaitingSolveOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the server option; "OUT" is the output file
    int reply_status;
    Headers reply_headers;
    std::string reply_body;
    int want_status;
    const char* want_err;       // part of the error output
    const char* want_solution;  // the output file's content, or nullptr for no file
  };
  // The first case keeps solution.c_str(), so this string must outlive the table and the loop over
  // it.
  const std::string solution = "solution report\nobjective -464.7531\n";
  Headers solved = JobHeaders();
  solved.insert(solved.end(), {{"Content-Type", "text/plain"},
                               {"X-Zelvik-Res-Code", "ZVX_RES_OK"},
                               {"X-Zelvik-Trm-Code", "ZVX_TRM_OPTIMAL"},
                               {"X-Zelvik-Process-Time", "0.012345"}});
  // A 200 reply with an error code: its body is a message to show and must not be written as the
  // solution, even when text/plain was asked for and the type fits.
  Headers message = JobHeaders();
  message.insert(message.end(), {{"Content-Type", "text/plain; charset=utf-8"},
                                 {"X-Zelvik-Res-Code", "ZVX_RES_ERR_FORMAT"}});
  // With a response code, a 204 says that the job ended without a solution. The same 204 with only
  // the job headers says that it has not finished yet.
  Headers no_solution = JobHeaders();
  no_solution.emplace_back("X-Zelvik-Res-Code", "ZVX_RES_ERR_UNKNOWN");
  Headers failed = JobHeaders();
  failed.insert(failed.end(), {{"Content-Type", "text/plain"},
                               {"X-Zelvik-Res-Code", "ZVX_RES_ERR_SOLVER_PROCESS"}});
  // The token comes with the refusal, so the upload is not lost: the client has to name the job
  // and the option that solves it. The 5 becomes "try again in 5 s".
  Headers busy = JobHeaders();
  busy.emplace_back("Retry-After", "5");
  const Case cases[] = {
      {"solution as text",
       {"solve", problem_, "-a", "text/plain", "-o", "OUT"},
       200,
       solved,
       solution,
       0,
       "response ZVX_RES_OK, termination ZVX_TRM_OPTIMAL, 0.012345 s",
       solution.c_str()},
      {"solver message instead of the default format",
       {"solve", problem_, "-o", "OUT"},
       200,
       message,
       "Syntax error in line 3",
       1,
       "the job ended without a solution: Syntax error in line 3",
       nullptr},
      {"no solution and no message",
       {"solve", "--job", kToken, "-o", "OUT"},
       204,
       no_solution,
       "",
       1,
       "the job ended without a solution (response ZVX_RES_ERR_UNKNOWN)",
       nullptr},
      {"job not finished",
       {"solution", kToken, "-o", "OUT"},
       204,
       JobHeaders(),
       "",
       1,
       "the job has not finished yet",
       nullptr},
      {"failed job",
       {"solution", kToken, "-a", "text/plain", "-o", "OUT"},
       500,
       failed,
       "The solver process was killed by signal 9 (SIGKILL) before its final answer",
       1,
       "the job failed (ZVX_RES_ERR_SOLVER_PROCESS): The solver process was killed by signal 9 "
       "(SIGKILL) before its final answer",
       nullptr},
      {"text without a response code is no solution",
       {"solve", problem_, "-a", "text/plain", "-o", "OUT"},
       200,
       {{"Content-Type", "text/plain"}},
       "Syntax error in line 3",
       1,
       "the server's reply does not say the job's response code",
       nullptr},
      {"solver message although text was asked for",
       {"solve", problem_, "-a", "text/plain", "-o", "OUT"},
       200,
       message,
       "Syntax error in line 3",
       1,
       "the job ended without a solution: Syntax error in line 3",
       nullptr},
      {"full queue: the problem was kept",
       {"solve", problem_, "-o", "OUT"},
       503,
       busy,
       "",
       1,
       "HTTP 503 Service Unavailable: the server's queue is full or the server is stopping; try "
       "again in 5 s; the problem was kept as job 0c9a7a4e-5d1b-4a57-9a43-2f1c1d7c6b11 (solve it "
       "with --job 0c9a7a4e-5d1b-4a57-9a43-2f1c1d7c6b11)",
       nullptr},
  };
  for (const Case& c : cases) {
    fs::path out_file = dir_ / "solution.out";
    // The cases share one path and the first leaves a solution there, which the later checks for
    // no file could otherwise meet.
    fs::remove(out_file);
    FakeServer server([&](const FakeRequest&, Reply& reply) {
      reply.Send(c.reply_status, c.reply_headers, c.reply_body);
    });
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "OUT") a = out_file.string();
    }
    Outcome o = RunClient(server, args);
    EXPECT_EQ(o.status, c.want_status) << c.name << "\n" << o.err;
    EXPECT_NE(o.err.find(c.want_err), std::string::npos) << c.name << "\n" << o.err;
    if (c.want_solution != nullptr) {
      EXPECT_EQ(ReadFile(out_file), c.want_solution) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(out_file)) << c.name;
    }
    // No partial file may stay behind on either outcome: not after a success, where the solution
    // has its final name, nor after a failure.
    EXPECT_FALSE(fs::exists(out_file.string() + ".part")) << c.name;
  }
}

// The header promises 100 bytes and only 11 follow, so the loss shows only by counting. The client
// must report it and leave nothing on disk that could pass for a whole solution.
TEST_F(ClientTest, SolutionCutOffLeavesNoFile) {
  FakeServer server([](const FakeRequest&, Reply& reply) {
    reply.Raw(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-zelvik-task\r\n"
        "Content-Length: 100\r\n\r\nonly a part");
  });
  fs::path out_file = dir_ / "sol.task";
  Outcome o = RunClient(server, {"solution", kToken, "-o", out_file.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("broke off"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(out_file));
  EXPECT_FALSE(fs::exists(out_file.string() + ".part"));
}

// The handler sends the request's target back as the solution and its Accept as the content type,
// so the printed text shows which route each command took.
TEST_F(ClientTest, WaitingSolveRoutesAndHeaders) {
  FakeServer server([](const FakeRequest& req, Reply& reply) {
    Headers h = JobHeaders();
    h.insert(h.end(),
             {{"Content-Type", req.Header("Accept")}, {"X-Zelvik-Res-Code", "ZVX_RES_OK"}});
    reply.Send(200, h, "SOL:" + req.target);
  });
  Outcome o = RunClient(server, {"solve", problem_, "-a", "application/x-zelvik-task+zstd"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "SOL:/api/v1/submit+solve");
  o = RunClient(server, {"solve", "--job", kToken, "-a", "application/json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "SOL:/api/v1/solve");
  o = RunClient(server, {"solution", kToken, "--accept", "application/x-zelvik-b"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "SOL:/api/v1/solution");

  std::vector<FakeRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, kProblem);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/x-zelvik-task+zstd");
  EXPECT_EQ(reqs[0].Header("X-Zelvik-Token"), "");
  // Requests for an existing job carry its token in a header and no body; the upload above is the
  // reverse, a body and no token.
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].Header("X-Zelvik-Token"), kToken);
    EXPECT_EQ(reqs[i].body, "");
  }
}

// A multiplexed reply, written in chunks that cut frames and lines anywhere.
void SendStream(Reply& reply, const std::vector<std::string>& messages, size_t chunk) {
  Headers h = JobHeaders();
  h.emplace_back("Content-Type", "application/x-zelvik-multiplex");
  reply.StartChunked(200, h);
  std::string all;
  // The messages are joined before they are cut, so one chunk can hold the end of a message and
  // the start of the next. With chunk 3, ten bytes go out as 3, 3, 3 and 1. A chunk of 0 would
  // never end the loop.
  for (const std::string& m : messages) all += EncodeMessage(m, 5);
  for (size_t i = 0; i < all.size(); i += chunk) reply.Chunk(all.substr(i, chunk));
  reply.End();
}

// Log, message and callback texts go to err in the order of arrival, the kind stats-ignored prints
// nothing, and the body of the ok message becomes the output file. The messages here are a line
// with the kind, optional key:value lines, a blank line and the body.
TEST_F(ClientTest, StreamPrintsTheLogAndWritesTheSolution) {
  // The explicit length keeps the NUL byte and what follows it: 4 bytes, 7 for the space and
  // "binary", the NUL and 8 for "solution" make 20. Without it the string would end at the NUL and
  // the test would not show that binary data survives.
  const std::string solution("\x28\xb5\x2f\xfd binary\0solution", 20);
  FakeServer server([&](const FakeRequest&, Reply& reply) {
    SendStream(
        reply,
        {"log\n\nIter 1\n", "stats-ignored\n\n", "msg\n\nmessage text\n", "cb-intsol\nobj:3.5\n\n",
         "log\n\nIter 2\n", "ok\nres:ZVX_RES_OK\ntrm:ZVX_TRM_OPTIMAL\n\n" + solution},
        3);
  });
  fs::path out_file = dir_ / "sol.b.zst";
  // Asking for msg adds to the log stream instead of replacing it, as the header check below
  // shows.
  Outcome o = RunClient(server, {"stream", problem_, "--stream", "msg", "--callback", "simple",
                                 "-o", out_file.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(out_file), solution);
  EXPECT_EQ(o.err, std::string("job ") + kToken +
                       "\nIter 1\nmessage text\n[cb-intsol] obj=3.5\nIter 2\njob " + kToken +
                       ": response ZVX_RES_OK, termination ZVX_TRM_OPTIMAL\n");
  std::vector<FakeRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/submit+solve");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/x-zelvik-multiplex");
  // One header line per stream kind: the server does not split a list.
  EXPECT_EQ(reqs[0].Headers("X-Zelvik-Stream"), (std::vector<std::string>{"log", "msg"}));
  EXPECT_EQ(reqs[0].Headers("X-Zelvik-Callback"), (std::vector<std::string>{"simple"}));
  EXPECT_EQ(reqs[0].body, kProblem);
}

// Proves that the client prints while it reads. A client that kept the log until the end would
// make WaitFor run out of time; the answer is sent even then, so the test fails instead of
// hanging.
TEST_F(ClientTest, StreamShowsTheLogWhileTheSolveRuns) {
  // Declared before the server, whose handler uses this buffer and the flag below while Run is
  // busy. Locals are destroyed in reverse order, so both outlive the server.
  WatchedText err_buf;
  bool log_seen_before_answer = false;
  FakeServer server([&](const FakeRequest&, Reply& reply) {
    Headers h = JobHeaders();
    h.emplace_back("Content-Type", "application/x-zelvik-multiplex");
    reply.StartChunked(200, h);
    reply.Chunk(EncodeMessage("log\n\nIter 1 obj 12\n"));
    // The answer is sent only once the client has shown the log so far.
    log_seen_before_answer = err_buf.WaitFor("Iter 1 obj 12");
    reply.Chunk(EncodeMessage("ok\nres:ZVX_RES_OK\n\nSOL"));
    reply.End();
  });
  std::ostringstream out;
  std::ostream err(&err_buf);
  int status = client::Run({"-s", server.url(), "stream", "--job", kToken}, nullptr, out, err);
  ASSERT_EQ(status, 0) << err_buf.text();
  EXPECT_TRUE(log_seen_before_answer);
  EXPECT_EQ(out.str(), "SOL");
  EXPECT_EQ(server.requests().at(0).target, "/api/v1/solve");
  EXPECT_EQ(server.requests().at(0).Header("X-Zelvik-Token"), kToken);
}

// This reply has neither a length nor chunks, so only the closed connection marks its end. After a
// complete final answer that counts as success, unlike a body that falls short of its
// Content-Length.
TEST_F(ClientTest, StreamEndedByTheServerClosingTheConnection) {
  FakeServer server([&](const FakeRequest&, Reply& reply) {
    reply.Raw(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-zelvik-multiplex\r\n"
        "Connection: close\r\n\r\n");
    reply.Raw(EncodeMessage("log\n\nIter 1\n") + EncodeMessage("ok\nres:ZVX_RES_OK\n\nSOL"));
  });
  Outcome o = RunClient(server, {"stream", "--job", kToken});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "SOL");
  EXPECT_NE(o.err.find("Iter 1\n"), std::string::npos) << o.err;
}

// Each stream comes in a complete 200 reply, so the failure shows only in its messages: a fail
// message, no final answer, an ok with an error code, or a message cut short.
TEST_F(ClientTest, StreamFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool cut_last_byte;
    const char* want_err;
  };
  // The two fail messages are laid out differently: the first has its text right after the res
  // line, the second after a blank line. The client must find the text in both.
  const Case cases[] = {
      {"solver failure",
       {"log\n\nreading\n", "fail\nres:ZVX_RES_ERR_FORMAT\nSyntax error in line 3\0"},
       false,
       "the solve failed (ZVX_RES_ERR_FORMAT): Syntax error in line 3"},
      {"load failure",
       {"fail\nres:ZVX_RES_ERR_FILE\n\ncannot open"},
       false,
       "the solve failed (ZVX_RES_ERR_FILE): cannot open"},
      {"no final answer",
       {"log\n\nreading\n"},
       false,
       "the solve's stream ended without a final answer"},
      {"final answer without a good response code",
       {"log\n\nx\n", "ok\nres:ZVX_RES_ERR_UNKNOWN\n\nSOLUTION"},
       false,
       "the solve ended without a solution (response ZVX_RES_ERR_UNKNOWN)"},
      {"cut inside the answer",
       {"log\n\nx\n", "ok\nres:ZVX_RES_OK\n\nSOLUTION"},
       true,
       "the reply stream ended in the middle of a message"},
  };
  for (const Case& c : cases) {
    FakeServer server([&](const FakeRequest&, Reply& reply) {
      Headers h = JobHeaders();
      h.emplace_back("Content-Type", "application/x-zelvik-multiplex");
      reply.StartChunked(200, h);
      std::string all;
      for (const std::string& m : c.messages) all += EncodeMessage(m);
      // The byte goes missing before the chunked encoding is applied, so HTTP sees a complete
      // reply and only the message framing can notice the loss.
      if (c.cut_last_byte) all.pop_back();
      reply.Chunk(all);
      reply.End();
    });
    fs::path out_file = dir_ / "sol";
    Outcome o = RunClient(server, {"stream", problem_, "-o", out_file.string()});
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_NE(o.err.find(c.want_err), std::string::npos) << c.name << "\n" << o.err;
    // In the last two cases solution bytes did arrive, so checking both names shows that they do
    // not stay on disk.
    EXPECT_FALSE(fs::exists(out_file)) << c.name;
    EXPECT_FALSE(fs::exists(out_file.string() + ".part")) << c.name;
  }
}

// With a format asked for, the stream takes two requests: the solve, then a fetch of the solution.
// The RAW body of the ok message must not be printed; only the fetched JSON reaches out.
TEST_F(ClientTest, StreamWithAcceptFetchesTheSolutionInThatFormat) {
  FakeServer server([&](const FakeRequest& req, Reply& reply) {
    if (req.target == "/api/v1/solution") {
      Headers h = JobHeaders();
      h.insert(h.end(), {{"Content-Type", "application/json"},
                         {"X-Zelvik-Res-Code", "ZVX_RES_OK"},
                         {"X-Zelvik-Trm-Code", "ZVX_RES_OK"}});
      reply.Send(200, h, "{\"sol\":1}");
      return;
    }
    SendStream(reply, {"log\n\nx\n", "ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_OK\n\nRAW"}, 64);
  });
  Outcome o = RunClient(server, {"stream", problem_, "-a", "application/json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"sol\":1}");
  // One closing line: the fetched solution's.
  EXPECT_EQ(o.err, std::string("job ") + kToken + "\nx\njob " + kToken +
                       ": response ZVX_RES_OK, termination ZVX_RES_OK\n");
  std::vector<FakeRequest> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The upload had no token to send, so this one has to come from the headers of the stream's
  // reply.
  EXPECT_EQ(reqs[1].Header("X-Zelvik-Token"), kToken);
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json");
}

// A person at a terminal gets the text report instead of the binary default; a script, an
// output file or a format of its own keeps what it asked for.
TEST_F(ClientTest, SolutionToATerminalIsTheTextReport) {
  // One server answers each step of the commands in the table. The log route reports "done" at
  // once, so the background solve goes on to fetch its solution. A request without a format gets
  // the binary type.
  FakeServer server([](const FakeRequest& req, Reply& reply) {
    if (req.target == "/api/v1/solve-background") return reply.Send(204, {});
    if (req.target.starts_with("/api/v1/log"))
      return reply.Send(200, {{"X-Zelvik-Job-State", "done"}});
    std::string type =
        req.Header("Accept").empty() ? "application/x-zelvik-task" : req.Header("Accept");
    Headers h = JobHeaders();
    h.insert(h.end(), {{"Content-Type", type}, {"X-Zelvik-Res-Code", "ZVX_RES_OK"}});
    reply.Send(200, h, "SOL");
  });
  const std::string out_file = (dir_ / "sol").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Terminals terminals;
    const char* accept;  // the Accept header the client sends
  };
  // For the format only out counts: err alone on a terminal changes nothing, and -a or -o outranks
  // the terminal. An empty accept stands for no format asked of the server.
  const Case cases[] = {
      {"terminal", {"solution", kToken}, {.out = true}, "text/plain"},
      {"terminal, waiting solve", {"solve", problem_}, {.out = true}, "text/plain"},
      {"terminal, background solve", {"background", "--job", kToken}, {.out = true}, "text/plain"},
      {"no terminal", {"solution", kToken}, {}, ""},
      {"only standard error on a terminal", {"solution", kToken}, {.err = true}, ""},
      {"terminal, format asked for",
       {"solution", kToken, "-a", "application/json"},
       {.out = true},
       "application/json"},
      {"terminal, output file", {"solution", kToken, "-o", out_file}, {.out = true}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--server", server.url()});
    std::ostringstream out, err;
    ASSERT_EQ(client::Run(args, nullptr, out, err, c.terminals), 0) << c.name << "\n" << err.str();
    // The last request is the one that brings the solution: a background solve sends its start and
    // log requests first, and the server's list also holds those of earlier cases.
    EXPECT_EQ(server.requests().back().target,
              c.args[0] == "solve" ? "/api/v1/submit+solve" : "/api/v1/solution")
        << c.name;
    EXPECT_EQ(server.requests().back().Header("Accept"), c.accept) << c.name;
  }
}

// The progress line has no line end, so it must be wiped before a log line is printed and drawn
// again after it. Comparing the whole of err pins that order down.
TEST_F(ClientTest, StreamKeepsAProgressLineBelowTheLog) {
  FakeServer server([&](const FakeRequest&, Reply& reply) {
    SendStream(reply,
               {"log\n\nIter 1\n",
                "cbmap\ncb-info:time,nodes,iterations,primal-bound,dual-bound\n"
                "cb-intsol:objective,time\n\n",
                "cb-info\ntime:1.5\nnodes:10\niterations:99\nprimal-bound:inf\ndual-bound:2\n\n",
                "log\n\nIter 2\n", "cb-intsol\nobjective:4\ntime:1.7\n\n",
                "ok\nres:ZVX_RES_OK\ntrm:ZVX_RES_OK\n\nSOL"},
               7);
  });
  // The primal bound is still inf at this point, so there is no incumbent and no gap, and both
  // print as a dash.
  const std::string first = "1.5 s  nodes 10  incumbent -  bound 2  gap -";
  // The cb-intsol message brings objective 4 and time 1.7, while nodes 10 and bound 2 stay from
  // the cb-info before it. The gap is (4 - 2) / 4, which gives 50.00%.
  const std::string second = "1.7 s  nodes 10  incumbent 4  bound 2  gap 50.00%";
  // Wiping takes as many spaces as the line has characters, since fewer would leave its tail on
  // the screen. The second carriage return puts the next text back in the first column.
  auto blank = [](const std::string& line) { return "\r" + std::string(line.size(), ' ') + "\r"; };
  const std::string job = std::string("job ") + kToken + "\n";
  const std::string closing =
      std::string("job ") + kToken + ": response ZVX_RES_OK, termination ZVX_RES_OK\n";
  // Iter 2 stands between a wipe and a redraw of the first line. The second line needs no wipe
  // before it, because it is longer than the first and covers it.
  const std::string with_progress = job + "Iter 1\n" + "\r" + first + blank(first) + "Iter 2\n" +
                                    "\r" + first + "\r" + second + blank(second) + closing;
  // The server sends the callback messages in this case too, and the client must print nothing for
  // them, as neither progress nor a callback was asked for.
  const std::string without = job + "Iter 1\nIter 2\n" + closing;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Terminals terminals;
    bool progress;
  };
  // Either option outranks the terminal; without one, a terminal on err turns the line on.
  const Case cases[] = {
      {"standard error on a terminal", {}, {.err = true}, true},
      {"asked for", {"--progress"}, {}, true},
      {"refused on a terminal", {"--no-progress"}, {.err = true}, false},
      {"no terminal", {}, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--server", server.url(), "stream", "--job", kToken};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::ostringstream out, err;
    ASSERT_EQ(client::Run(args, nullptr, out, err, c.terminals), 0) << c.name << "\n" << err.str();
    EXPECT_EQ(out.str(), "SOL") << c.name;
    EXPECT_EQ(err.str(), c.progress ? with_progress : without) << c.name;
    // The progress line is fed by callback messages, so the client asks for "values" by itself,
    // and for no callback when the line is off.
    EXPECT_EQ(server.requests().back().Headers("X-Zelvik-Callback"),
              c.progress ? std::vector<std::string>{"values"} : std::vector<std::string>{})
        << c.name;
  }
}

// Without a named server, --version makes no request at all. With one, the server's version
// follows on a second line.
TEST_F(ClientTest, VersionOfTheClientAndOfANamedServer) {
  FakeServer server([](const FakeRequest&, Reply& reply) {
    reply.Send(200, {{"Content-Type", "text/plain; charset=utf-8"}}, "3.0.22");
  });
  const std::string own = std::string("orvane-client ") + CLIENT_TEST_VERSION + "\n";
  std::ostringstream out, err;
  ASSERT_EQ(client::Run({"--version"}, nullptr, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), own);
  EXPECT_TRUE(server.requests().empty());

  Outcome o = RunClient(server, {"--version"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, own + "server 3.0.22\n");
  EXPECT_EQ(server.requests().at(0).target, "/api/v1/version");

  std::string gone_url;
  {
    // This server exists only to be given a port. It ends with the block, so its address then
    // leads to nobody.
    FakeServer gone([](const FakeRequest&, Reply&) {});
    gone_url = gone.url();
  }
  out.str("");
  err.str("");
  // The client's own version is printed although the server cannot be reached; the status and err
  // tell of the failure.
  EXPECT_EQ(client::Run({"--version", "-s", gone_url}, nullptr, out, err), 1);
  EXPECT_EQ(out.str(), own);
  EXPECT_NE(err.str().find("cannot connect"), std::string::npos) << err.str();
}

// Serves a job whose log grows between polls; it is done from the fourth log request on.
class GrowingJob {
 public:
  // The answers advance with the count of log requests, so one object serves one run of the
  // client.
  void Handle(const FakeRequest& req, Reply& reply) {
    if (req.target == "/api/v1/submit") {
      reply.Send(200, JobHeaders(), kToken);
    } else if (req.target == "/api/v1/solve-background") {
      reply.Send(204, {});
    } else if (req.target.starts_with("/api/v1/log?offset=")) {
      offsets.push_back(std::stoll(req.target.substr(req.target.find('=') + 1)));
      size_t n = log_requests++;
      // How many bytes of kLog a request can see, by its index. The lines take 2, 3 and 4 bytes,
      // so 2, 5 and 9 are line ends. The min below keeps later requests at the last entry.
      const size_t visible[] = {2, 0, 5, 9, 9, 9};
      std::string shown = kLog.substr(0, visible[std::min<size_t>(n, 5)]);
      Headers h = {{"Content-Type", "text/plain"},
                   {"X-Zelvik-Job-State", n >= 3 ? "done" : "not-done"}};
      // The client has to keep the offset it already reached; going back to 0 here would print the
      // first line twice.
      if (n == 1) {  // no log file yet: no offset, empty body
        reply.Send(200, h);
        return;
      }
      size_t at = static_cast<size_t>(offsets.back());
      h.emplace_back("X-Zelvik-Log-Offset", std::to_string(at));
      // Offset 2 with 5 visible bytes gives "bb" and its line end, and offset 9 with 9 gives
      // nothing. The comparison also keeps substr from throwing for an offset beyond the visible
      // text.
      reply.Send(200, h, at < shown.size() ? shown.substr(at) : "");
    } else if (req.target == "/api/v1/solution") {
      Headers h = JobHeaders();
      h.insert(h.end(), {{"Content-Type", "application/x-zelvik-task"},
                         {"X-Zelvik-Res-Code", "ZVX_RES_OK"}});
      reply.Send(200, h, "TASK SOLUTION");
    } else {
      reply.Send(404, {});
    }
  }

  const std::string kLog = "a\nbb\nccc\n";
  std::vector<int64_t> offsets;
  size_t log_requests = 0;
};

// Covers the whole path: upload, start, log polls until the job is done, then the fetch. The short
// interval keeps the test quick.
TEST_F(ClientTest, BackgroundPollsTheLogByOffsetThenFetchesTheSolution) {
  GrowingJob job;
  FakeServer server([&](const FakeRequest& r, Reply& reply) { job.Handle(r, reply); });
  Outcome o = RunClient(server, {"background", problem_, "--poll-interval", "0.001"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "TASK SOLUTION");
  // The solution's reply has no termination header, so the closing line leaves that part out.
  EXPECT_EQ(o.err, std::string("job ") + kToken + "\n" + job.kLog + "job " + kToken +
                       ": response ZVX_RES_OK\n");
  // The fourth answer says "done"; one more read follows it.
  EXPECT_EQ(job.offsets, (std::vector<int64_t>{0, 2, 2, 5, 9}));
  std::vector<FakeRequest> reqs = server.requests();
  for (const FakeRequest& r : reqs) {
    if (r.target != "/api/v1/submit") {
      EXPECT_EQ(r.Header("X-Zelvik-Token"), kToken) << r.target;
    }
  }
}

// With --no-wait the client stops after the upload and the start of the solve. The token is then
// the result and goes to out, while a waiting run names it in the job line on err.
TEST_F(ClientTest, BackgroundWithoutWaitingPrintsTheToken) {
  GrowingJob job;
  FakeServer server([&](const FakeRequest& r, Reply& reply) { job.Handle(r, reply); });
  Outcome o = RunClient(server, {"background", problem_, "--no-wait"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(kToken) + "\n");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/api/v1/solve-background");
}

// The first request can see "a" and its line end, so offset 1 leaves just the line end. The job is
// not done yet, but without -f the client asks only once.
TEST_F(ClientTest, LogFromAnOffsetAndFollow) {
  GrowingJob job;
  FakeServer server([&](const FakeRequest& r, Reply& reply) { job.Handle(r, reply); });
  Outcome o = RunClient(server, {"log", kToken, "--offset", "1"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "\n");
  EXPECT_EQ(job.offsets, (std::vector<int64_t>{1}));

  // A new job is needed, because the first has already counted a log request and would go on with
  // its second answer.
  GrowingJob job2;
  FakeServer server2([&](const FakeRequest& r, Reply& reply) { job2.Handle(r, reply); });
  o = RunClient(server2, {"log", kToken, "-f", "--poll-interval", "0.001"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, job2.kLog);
}

TEST_F(ClientTest, BreakAndVersion) {
  FakeServer server([](const FakeRequest& req, Reply& reply) {
    if (req.target == "/api/v1/break") {
      reply.Send(204, {});
    } else {
      reply.Send(200, {{"Content-Type", "text/plain; charset=utf-8"}}, "3.0.22");
    }
  });
  Outcome o = RunClient(server, {"break", kToken});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(server.requests().at(0).Header("X-Zelvik-Token"), kToken);
  o = RunClient(server, {"version"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "3.0.22\n");
  EXPECT_EQ(server.requests().at(1).Header("Accept"), "text/plain");
}

// The same status is explained by what was asked: a 404 means an unknown job for log or break, but
// an unknown route for version. A case may give only part of the message, as the one for solution
// does.
TEST_F(ClientTest, ErrorStatusesGiveClearMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    const char* want;
  };
  // A failed stream is reported as a failed solve, like the waiting one. The last case also shows
  // the reply's body quoted after the explanation.
  const Case cases[] = {
      {{"submit", "P"},
       406,
       "",
       "submit failed: HTTP 406 Not Acceptable: the server refused "
       "the problem's content type"},
      {{"submit", "P"},
       413,
       "",
       "submit failed: HTTP 413 Payload Too Large: the problem is "
       "larger than the server accepts"},
      {{"solve", "P"}, 401, "", "solve failed: HTTP 401 Unauthorized: missing or bad credentials"},
      {{"stream", "P"}, 500, "", "solve failed: HTTP 500 Internal Server Error"},
      {{"solve", "--job", kToken}, 404, "", "solve failed: HTTP 404 Not Found: no such job"},
      {{"background", "--job", kToken}, 500, "", "starting the solve failed: HTTP 500"},
      {{"solution", kToken}, 404, "", "fetching the solution failed: HTTP 404 Not Found"},
      {{"log", kToken}, 404, "", "reading the log failed: HTTP 404 Not Found: no such job"},
      {{"break", kToken}, 404, "", "break failed: HTTP 404 Not Found: no such job"},
      {{"version"},
       404,
       "404 page not found",
       "version failed: HTTP 404 Not Found: no such route on this server (server said: 404 page "
       "not found)"},
  };
  for (const Case& c : cases) {
    FakeServer server([&](const FakeRequest&, Reply& reply) {
      reply.Send(c.status, {{"Content-Type", "text/plain"}}, c.body);
    });
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "P") a = problem_;
    }
    Outcome o = RunClient(server, args);
    EXPECT_EQ(o.status, 1) << c.want;
    EXPECT_NE(o.err.find(std::string("orvane-client: ") + c.want), std::string::npos)
        << "got: " << o.err << "wanted: " << c.want;
    // A script that captures out must not take an error for a result.
    EXPECT_EQ(o.out, "") << c.want;
  }
}

TEST_F(ClientTest, LocalFailures) {
  std::ostringstream out, err;
  EXPECT_EQ(client::Run({"submit", (dir_ / "missing.mps").string()}, nullptr, out, err), 1);
  EXPECT_NE(err.str().find("does not exist"), std::string::npos) << err.str();

  // A port that nobody listens on: the one of a server that has gone.
  std::string url;
  {
    FakeServer gone([](const FakeRequest&, Reply&) {});
    url = gone.url();
  }
  err.str("");
  EXPECT_EQ(client::Run({"-s", url, "version"}, nullptr, out, err), 1);
  EXPECT_NE(err.str().find("cannot connect to http://127.0.0.1:"), std::string::npos) << err.str();
  // Both runs wrote to the same out, so this one check covers them; err was emptied in between.
  EXPECT_EQ(out.str(), "");
}

// Runs the built program through a shell to cover what client::Run cannot show: reading the
// environment variable and the exit status of the process.
TEST_F(ClientTest, BinaryExitsWithOneAndReadsTheTokenVariable) {
  FakeServer server([](const FakeRequest& req, Reply& reply) {
    // A 404 goes out only if the variable's value arrived as the access token, so the exact
    // message expected below also proves that the program read it.
    reply.Send(req.Header("X-Zelvik-Access-Token") == "from-env" ? 404 : 400, {});
  });
  fs::path err_file = dir_ / "err.txt";
  // The child that std::system starts inherits this process's environment. The variable is removed
  // afterwards so that later tests do not see it.
  ASSERT_EQ(::setenv("ORVANE_ACCESS_TOKEN", "from-env", 1), 0);
  std::string cmd = std::string(CLIENT_TEST_BINARY) + " -s " + server.url() + " break " + kToken +
                    " 2>" + err_file.string();
  // The result is a wait status, not the exit code itself, so a normal exit has to be checked
  // before WEXITSTATUS means anything.
  int rc = std::system(cmd.c_str());
  ::unsetenv("ORVANE_ACCESS_TOKEN");
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_EQ(ReadFile(err_file),
            "orvane-client: break failed: HTTP 404 Not Found: no such job (unknown job "
            "token)\n");
}

// Writes a self-signed certificate for "localhost" and its key as PEM files.
void MakeCertificate(const std::string& cert_path, const std::string& key_path) {
  // A failed ASSERT leaves only this function, which has to return void for that; the calling test
  // goes on.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now, so it can be used at once.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // This pointer belongs to x and must not be freed. Setting the same name as issuer, and signing
  // with the certificate's own key, is what lets it serve as its own authority.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Signing comes after the fields are set because the signature covers them. The result is the
  // signature's length, or 0 on failure.
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = std::fopen(cert_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Without a cipher the key is written unencrypted, so loading it needs no password.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate holds its own reference to the key, so both have to be freed.
  X509_free(x);
  EVP_PKEY_free(key);
}

// One server, three runs: naming the certificate as authority succeeds, leaving it out fails in
// the handshake, and naming it but connecting by address fails there too.
TEST_F(ClientTest, HttpsTrustsOnlyTheGivenCertificateAuthority) {
  std::string cert = (dir_ / "cert.pem").string();
  std::string key = (dir_ / "key.pem").string();
  MakeCertificate(cert, key);
  FakeServer server(
      [](const FakeRequest&, Reply& reply) {
        reply.Send(200, {{"Content-Type", "text/plain"}}, "3.0.22");
      },
      cert, key);
  Outcome o = RunClient(server, {"version", "--cacert", cert});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "3.0.22\n");

  o = RunClient(server, {"version"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("TLS handshake with https://localhost:"), std::string::npos) << o.err;

  // The certificate is for "localhost", not for the address.
  std::ostringstream out, err;
  // The same port and authority as in the successful run, so only the host name can cause this
  // failure.
  EXPECT_EQ(client::Run({"-s", "https://127.0.0.1:" + std::to_string(server.port()), "--cacert",
                         cert, "version"},
                        nullptr, out, err),
            1);
  EXPECT_NE(err.str().find("TLS handshake"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace orvane::client
