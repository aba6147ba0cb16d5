// The solver's output as the server reads it: the greeting, then framed messages, each read
// through the server's message reader (title, header lines, payload) the way the solver
// conversation does, until the input ends or breaks off. What the reader returns must be what a
// plain reading of the frames gives (a message that breaks off may show its head first).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/frame_reference.h"
#include "fuzz/fuzz_support.h"
#include "msgio/basicstream.h"
#include "solverproto/message.h"
#include "solverproto/vocabulary.h"

namespace orvane::fuzz {
namespace {

// The conversation stores the payload of these, reads that of "fail" whole and drops the rest.
bool PayloadKept(std::string_view title) {
  return title == solverproto::kTitleOk || title == solverproto::kTitleLog ||
         title == solverproto::kTitleFail;
}

// A line of the head as the message reader gives it: up to "\n", one "\r" before it dropped;
// false when the message has no further "\n".
bool TakeLine(std::string_view& rest, std::string& line) {
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  rest.remove_prefix(nl + 1);
  return true;
}

// What the reader must return for the input: `whole` for the complete messages; when the input
// breaks off inside a message, then "failure\n", which may follow the first lines of
// `cut_head` — the title and header lines of the part that did arrive, which the reader passes
// on as soon as a buffer of them is in (it does not wait for a message's end).
struct Expectation {
  std::string whole;
  std::vector<std::string> cut_head;
  bool cut = false;
};

// A message's head as the reader gives it: the title and header lines, as far as they are
// complete; whether it ends with its empty line, and the payload after it.
struct Head {
  std::vector<std::string> lines;
  std::string title;
  bool complete = false;
  std::string_view payload;
};

Head ReadHead(std::string_view message) {
  Head head;
  if (!TakeLine(message, head.title)) return head;
  head.lines.push_back("title " + head.title + "\n");
  std::string line;
  while (TakeLine(message, line)) {
    if (line.empty()) {
      head.complete = true;
      head.payload = message;
      return head;
    }
    head.lines.push_back("header " + line + "\n");
  }
  return head;
}

Expectation Expected(std::string_view input) {
  Expectation e;
  if (input.size() < 5) return e;  // no greeting: no channel
  ReferenceFrames frames = ReadFrames(input.substr(5));
  for (const std::string& message : frames.messages) {
    Head head = ReadHead(message);
    for (const std::string& line : head.lines) e.whole += line;
    if (!head.complete) {
      e.whole += "failure\n";
      return e;
    }
    e.whole +=
        PayloadKept(head.title) ? "payload " + std::string(head.payload) + "\n" : "dropped\n";
  }
  if (frames.end == ReferenceFrames::End::kCutOff) {
    e.cut = true;
    e.cut_head = ReadHead(frames.partial).lines;
  }
  return e;
}

bool Matches(const std::string& got, const Expectation& e) {
  if (!e.cut) return got == e.whole;
  std::string allowed = e.whole;
  if (got == allowed + "failure\n") return true;
  for (const std::string& line : e.cut_head) {
    allowed += line;
    if (got == allowed + "failure\n") return true;
  }
  return false;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  static const int kNowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int in = MemoryFile(Text(data, size));
  std::string got;
  {
    auto io = msgio::NewBasicMessageIO(in, kNowhere);
    while (io) {
      std::optional<msgio::MsgReader> m = (*io)->MsgChan().Receive();
      if (!m) break;
      solverproto::MessageReader reader(*m);
      Result<std::string> title = reader.ReadTitle();
      if (!title) {
        got += "failure\n";
        break;
      }
      got += "title " + *title + "\n";
      Result<void> headers = reader.ReadHeaders([&](const solverproto::HeaderLine& line) {
        got += "header " + line.line + "\n";
        if (!line.setting) return;
        Check(!line.setting->first.empty(), "a setting has a key");
        Check(line.setting->first.size() + line.setting->second.size() + 1 == line.line.size(),
              "a setting is its line split at one colon");
      });
      if (!headers) {
        got += "failure\n";
        break;
      }
      Result<void> rest;
      if (*title == solverproto::kTitleFail) {
        Result<std::string> text = reader.ReadRest();
        if (text) got += "payload " + *text + "\n";
        rest = text ? Result<void>() : Fail(text.error());
      } else if (PayloadKept(*title)) {
        std::string payload;
        rest = reader.CopyRest([&](const char* p, size_t n) -> Result<void> {
          Check(n > 0 && n <= solverproto::MessageReader::kBufferSize, "pieces fit the buffer");
          payload.append(p, n);
          return {};
        });
        if (rest) got += "payload " + payload + "\n";
      } else {
        rest = reader.Discard();
        if (rest) got += "dropped\n";
      }
      if (!rest) {
        got += "failure\n";
        break;
      }
    }
    // The channel goes away here, also in the middle of a message.
  }
  ::close(in);
  Check(Matches(got, Expected(Text(data, size))),
        "the reader returns the messages the frames hold");
  return 0;
}
