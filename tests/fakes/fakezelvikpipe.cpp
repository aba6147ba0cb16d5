// fakezelvikpipe: a scriptable stand-in for the solver process, so that tests can make the
// server's side of the solver pipe meet every kind of solver behaviour, good and bad.
//
// Names. The build installs this one program three times into a solver binary directory, and
// it acts by the name it was started under (the last part of argv[0]):
//   zelvikpipe --version    prints the version, "9.9.1" say, with no newline; when a file
//                           "fakezelvik.version" lies beside the program, its content instead
//   zelvik --version        prints "ZELVIK Version 9.9.1" and a newline
//   resform FILE -.EXT      prints "resform EXT" and a newline, then FILE's bytes unchanged
//                           (exit 1 with a message on standard error when FILE cannot be read)
// Any other name acts as zelvikpipe.
//
// The solver process. Started without --version (the limit arguments are accepted and only
// remembered, see `args`), it
//   1. runs the start-up script: the file "fakezelvik.pre" in the directory of argv[0] when
//      there is one, else the one command `greeting`;
//   2. reads the server's first message, which must be "data" (otherwise exit 4), and runs its
//      payload (the uploaded problem file) as the main script;
//   3. when the script ends, reads and drops the server's messages until its input ends, and
//      exits 0: like the real solver, it need not end by itself while the server listens.
// A start-up script decides about the greeting, which comes before the problem can: a test
// that wants none, or a short one, makes its own solver directory with a link to this program
// and a "fakezelvik.pre" beside it.
//
// Script language. One command per line; "#" at the start of a line makes a comment; empty
// lines are skipped. A line is cut into words at spaces and tabs; a word in double quotes may
// hold spaces and the escapes \n \r \t \0 \\ \" and \xHH. The whole script is checked before
// any of it runs; a fault gives "fakezelvikpipe: line N: ..." on standard error and exit 2.
//
//   greeting [TEXT]          write TEXT unframed (default "ready"): `greeting rea` is short
//   raw TEXT                 write TEXT unframed, e.g. "\x80" for a frame header cut in half
//   send TITLE [HEADER...] [-- PAYLOAD...]
//                            one framed message: TITLE, each HEADER word as one header line
//                            (normally key:value), the empty line, then the words after "--"
//                            joined with nothing between them
//                            e.g.  send ok res:ZVX_RES_OK trm:ZVX_RES_OK -- "solution bytes"
//                                  send fail res:ZVX_RES_ERR_LOAD -- "bad input\0"
//                                  send stats memusekb:2048 cpuloadpct:abc
//   sendfill TITLE SIZE [HEADER...]
//                            like send, with a payload of SIZE bytes, byte i being i % 251
//   sendraw TEXT             one framed message whose whole content is TEXT, exactly
//   args TITLE               a message TITLE whose payload is the arguments the program got,
//                            each followed by "\n"
//   reflect TITLE            a message TITLE whose payload is the title and header lines, up
//                            to and including the empty line, of the last message received
//                            from the server ("data" until `await` takes another)
//   await TITLE              read the server's next message; exit 3 unless its title is TITLE
//                            ("*" takes any title) or when the input ends first
//   stderr TEXT              write TEXT to standard error
//   pidfile PATH             write the process id and "\n" to the file PATH
//   sleep MS                 wait MS milliseconds
//   hang                     wait until killed
//   close-stdout             close standard output: the server sees the output end; a later
//                            write ends the program with exit 5
//   exit CODE                end at once with exit code CODE
//   kill SIGNAL              end at once by signal number SIGNAL
//   crash                    end at once by SIGSEGV
//   repeat N COMMAND...      run COMMAND N times, e.g. `repeat 100000 send log -- "line\n"`
//
// A write that fails (the server closed the pipe) ends the program with exit 5.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "msgio/basicstream.h"
#include "solverproto/connect.h"
#include "solverproto/message.h"
#include "solverproto/vocabulary.h"

#ifndef FAKE_ZELVIK_VERSION_TEXT
#error "FAKE_ZELVIK_VERSION_TEXT must name the version"
#endif

namespace orvane::fakes {
namespace {

namespace fs = std::filesystem;

constexpr int kScriptError = 2;
constexpr int kUnexpectedInput = 3;
constexpr int kNoData = 4;
constexpr int kWriteFailed = 5;

[[noreturn]] void Die(int code, const std::string& why) {
  std::fprintf(stderr, "fakezelvikpipe: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

struct Command {
  int line = 0;
  std::vector<std::string> words;
};

// Cuts one line into words; nullopt and a reason on a fault.
std::optional<std::vector<std::string>> SplitWords(std::string_view line, std::string& fault) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) return words;
    std::string word;
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        word += line[i++];
      }
      words.push_back(std::move(word));
      continue;
    }
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        word += c;
        continue;
      }
      if (i >= line.size()) break;
      char e = line[i++];
      switch (e) {
        case 'n':
          word += '\n';
          break;
        case 'r':
          word += '\r';
          break;
        case 't':
          word += '\t';
          break;
        case '0':
          word += '\0';
          break;
        case '\\':
          word += '\\';
          break;
        case '"':
          word += '"';
          break;
        case 'x': {
          unsigned value = 0;
          auto [end, ec] = std::from_chars(line.data() + i,
                                           line.data() + std::min(i + 2, line.size()), value, 16);
          if (ec != std::errc() || end != line.data() + i + 2) {
            fault = "bad \\x escape";
            return std::nullopt;
          }
          word += static_cast<char>(value);
          i += 2;
          break;
        }
        default:
          fault = std::string("unknown escape \\") + e;
          return std::nullopt;
      }
    }
    if (!closed) {
      fault = "unterminated quote";
      return std::nullopt;
    }
    words.push_back(std::move(word));
  }
}

std::optional<long long> Number(const std::string& s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Checks one command's words (after any `repeat` prefixes); empty when fine.
std::string CheckCommand(const std::vector<std::string>& w, size_t at) {
  if (at >= w.size()) return "missing command";
  const std::string& name = w[at];
  size_t n = w.size() - at - 1;  // arguments
  auto need_number = [&](size_t k) { return k < w.size() && Number(w[k]).has_value(); };
  if (name == "greeting") return n <= 1 ? "" : "greeting takes at most one text";
  if (name == "raw" || name == "sendraw" || name == "stderr" || name == "pidfile") {
    return n == 1 ? "" : name + " takes one text";
  }
  if (name == "send") return n >= 1 ? "" : "send needs a title";
  if (name == "sendfill") {
    return n >= 2 && need_number(at + 2) ? "" : "sendfill needs a title and a size";
  }
  if (name == "args" || name == "reflect" || name == "await") {
    return n == 1 ? "" : name + " takes one title";
  }
  if (name == "sleep" || name == "exit" || name == "kill") {
    return n == 1 && need_number(at + 1) ? "" : name + " takes one number";
  }
  if (name == "hang" || name == "close-stdout" || name == "crash") {
    return n == 0 ? "" : name + " takes no arguments";
  }
  if (name == "repeat") {
    if (!need_number(at + 1)) return "repeat needs a count";
    return CheckCommand(w, at + 2);
  }
  return "unknown command '" + name + "'";
}

std::vector<Command> ParseScript(std::string_view text, const std::string& source) {
  std::vector<Command> script;
  int line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    std::string fault;
    auto words = SplitWords(line, fault);
    if (words && !words->empty() && (*words)[0].starts_with("#")) continue;
    if (words && words->empty()) continue;
    if (words) fault = CheckCommand(*words, 0);
    if (!fault.empty()) {
      Die(kScriptError, source + " line " + std::to_string(line_no) + ": " + fault);
    }
    script.push_back({line_no, std::move(*words)});
  }
  return script;
}

class Fake {
 public:
  explicit Fake(std::vector<std::string> args) : args_(std::move(args)), out_(1), writer_(out_) {}

  void Run(const std::vector<Command>& script) {
    for (const Command& c : script) Do(c.words, 0);
  }

  // Takes the "data" message and returns its payload, the main script.
  std::string TakeData() {
    auto got = in_.Next();
    if (!got || !*got) Die(kNoData, "input ended before the \"data\" message");
    std::string payload = TakeMessage();
    if (last_title_ != solverproto::kTitleData) {
      Die(kNoData, "first message is \"" + last_title_ + "\", not data");
    }
    return payload;
  }

  // Drops the server's messages until its input ends.
  void Drain() {
    while (true) {
      auto got = in_.Next();
      if (!got || !*got) return;
      TakeMessage();
    }
  }

 private:
  void Do(const std::vector<std::string>& w, size_t at) {
    const std::string& name = w[at];
    if (name == "greeting") {
      Raw(at + 1 < w.size() ? w[at + 1] : "ready");
    } else if (name == "raw") {
      Raw(w[at + 1]);
    } else if (name == "send") {
      std::string body = w[at + 1] + "\n";
      size_t i = at + 2;
      for (; i < w.size() && w[i] != "--"; ++i) body += w[i] + "\n";
      body += "\n";
      for (++i; i < w.size(); ++i) body += w[i];
      Send(body);
    } else if (name == "sendfill") {
      std::string body = w[at + 1] + "\n";
      for (size_t i = at + 3; i < w.size(); ++i) body += w[i] + "\n";
      body += "\n";
      long long size = *Number(w[at + 2]);
      for (long long i = 0; i < size; ++i) body += static_cast<char>(i % 251);
      Send(body);
    } else if (name == "sendraw") {
      Send(w[at + 1]);
    } else if (name == "args") {
      std::string body = w[at + 1] + "\n\n";
      for (const std::string& a : args_) body += a + "\n";
      Send(body);
    } else if (name == "reflect") {
      Send(w[at + 1] + "\n\n" + last_header_);
    } else if (name == "await") {
      Await(w[at + 1]);
    } else if (name == "stderr") {
      std::fwrite(w[at + 1].data(), 1, w[at + 1].size(), stderr);
      std::fflush(stderr);
    } else if (name == "pidfile") {
      std::ofstream f(w[at + 1], std::ios::trunc);
      f << getpid() << "\n";
      if (!f.flush()) Die(kWriteFailed, "cannot write " + w[at + 1]);
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(*Number(w[at + 1])));
    } else if (name == "hang") {
      while (true) pause();
    } else if (name == "close-stdout") {
      close(1);
      stdout_closed_ = true;
    } else if (name == "exit") {
      std::_Exit(static_cast<int>(*Number(w[at + 1])));
    } else if (name == "kill" || name == "crash") {
      int sig = name == "crash" ? SIGSEGV : static_cast<int>(*Number(w[at + 1]));
      // A sanitizer's own handler would turn the signal into an ordinary exit.
      signal(sig, SIG_DFL);
      raise(sig);
      std::_Exit(128 + sig);
    } else if (name == "repeat") {
      long long times = *Number(w[at + 1]);
      for (long long i = 0; i < times; ++i) Do(w, at + 2);
    }
  }

  void Raw(const std::string& bytes) {
    if (stdout_closed_ || !out_.Write(bytes.data(), bytes.size())) {
      Die(kWriteFailed, "write failed");
    }
  }

  void Send(const std::string& body) {
    if (stdout_closed_ || !writer_.NewMessage() || !writer_.Write(body) || !writer_.EndMessage()) {
      Die(kWriteFailed, "write failed");
    }
  }

  void Await(const std::string& title) {
    auto got = in_.Next();
    if (!got || !*got) Die(kUnexpectedInput, "input ended while awaiting \"" + title + "\"");
    TakeMessage();
    if (title != "*" && last_title_ != title) {
      Die(kUnexpectedInput, "got \"" + last_title_ + "\" while awaiting \"" + title + "\"");
    }
  }

  // Reads the current message whole, remembers its title and its title and header lines as
  // received (for `reflect`), and returns its payload. Like the real solver, it takes a
  // message cut short before its empty line as one without a payload.
  std::string TakeMessage() {
    solverproto::MessageReader mr(in_, solverproto::Cutoff::kEndsHeader);
    auto title = mr.ReadTitle();
    Result<void> headers = title ? mr.ReadHeaders([](const solverproto::HeaderLine&) {})
                                 : Result<void>(Fail(title.error()));
    auto payload = headers ? mr.ReadRest() : Result<std::string>(Fail(headers.error()));
    if (!payload) {
      Die(kUnexpectedInput, "input broke off inside a message: " + payload.error().text());
    }
    last_title_ = *title;
    last_header_ = mr.Head();
    return std::move(*payload);
  }

  std::vector<std::string> args_;
  msgio::FdSink out_;
  msgio::BasicMessageStreamWriter writer_;
  msgio::SyncMessageReader in_{0};
  bool stdout_closed_ = false;
  std::string last_title_;
  std::string last_header_;
};

std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int Resform(int argc, char** argv) {
  if (argc != 3 || std::strncmp(argv[2], "-.", 2) != 0) {
    std::fprintf(stderr, "usage: resform SOLUTION -.EXT\n");
    return 1;
  }
  auto content = ReadFile(argv[1]);
  if (!content) {
    std::fprintf(stderr, "resform: cannot read %s\n", argv[1]);
    return 1;
  }
  std::printf("resform %s\n", argv[2] + 2);
  std::fwrite(content->data(), 1, content->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  fs::path self = argc > 0 ? argv[0] : "zelvikpipe";
  std::string name = self.filename().string();
  if (name == "resform") return Resform(argc, argv);
  bool version = argc == 2 && std::strcmp(argv[1], solverproto::kOptVersion) == 0;
  if (name == "zelvik") {
    if (!version) {
      std::fprintf(stderr, "usage: zelvik --version\n");
      return 1;
    }
    std::printf("ZELVIK Version %s\n", FAKE_ZELVIK_VERSION_TEXT);
    return 0;
  }
  fs::path dir = self.parent_path();
  if (version) {
    auto text = ReadFile(dir / "fakezelvik.version");
    std::fputs(text ? text->c_str() : FAKE_ZELVIK_VERSION_TEXT, stdout);
    return 0;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::string where = solverproto::TakeConnectOption(args); !where.empty()) {
    if (auto c = solverproto::ConnectBack(where); !c) {
      std::fprintf(stderr, "zelvikpipe: %s\n", c.error().text().c_str());
      return 1;
    }
  }
  Fake fake(std::move(args));
  fs::path pre = dir / "fakezelvik.pre";
  if (auto text = ReadFile(pre)) {
    fake.Run(ParseScript(*text, pre.string()));
  } else {
    fake.Run(ParseScript("greeting", "built-in start-up script"));
  }
  std::string main_script = fake.TakeData();
  fake.Run(ParseScript(main_script, "problem"));
  fake.Drain();
  return 0;
}

}  // namespace
}  // namespace orvane::fakes

int main(int argc, char** argv) { return orvane::fakes::Main(argc, argv); }
