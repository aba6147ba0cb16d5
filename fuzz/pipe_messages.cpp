// The server's messages as the solver reads them: framed messages on its input, each read whole
// (every other one left unread, so that the reader has to skip it) and split into title, header
// lines and payload. What the reader returns must be what a plain reading of the frames gives.
#include <unistd.h>

#include <string>

#include "fuzz/frame_reference.h"
#include "fuzz/fuzz_support.h"
#include "msgio/basicstream.h"
#include "solverproto/message.h"

namespace orvane::fuzz {
namespace {

std::string Expected(std::string_view input) {
  ReferenceFrames frames = ReadFrames(input);
  std::string out;
  for (size_t n = 0; n < frames.messages.size(); ++n) {
    out += n % 2 == 1 ? "skipped\n" : "message " + frames.messages[n] + "\n";
  }
  if (frames.end == ReferenceFrames::End::kCutOff && frames.messages.size() % 2 == 1) {
    out += "skipped\n";  // started, and the failure shows only when it is skipped
  }
  if (frames.end != ReferenceFrames::End::kClean) out += "failure\n";
  return out;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  int in = MemoryFile(Text(data, size));
  msgio::SyncMessageReader reader(in);
  std::string got;
  for (int n = 0;; ++n) {
    Result<bool> next = reader.Next();
    if (!next) got += "failure\n";
    if (!next || !*next) break;
    if (n % 2 == 1) {
      got += "skipped\n";
      continue;
    }
    Result<std::string> body = reader.ReadAll();
    if (!body) {
      got += "failure\n";
      break;
    }
    got += "message " + *body + "\n";
    Result<solverproto::Message> m = solverproto::ParseMessage(*body);
    if (!m) {
      Check(body->size() > solverproto::MessageReader::kMaxLine, "only an overlong line fails");
      continue;
    }
    Check(m->title.find('\n') == std::string::npos, "the title is one line");
    Check(m->payload.size() <= body->size(), "the payload is part of the message");
    for (const auto& [key, value] : m->headers) {
      Check(!key.empty() && key.find('\n') == std::string::npos &&
                value.find('\n') == std::string::npos,
            "a header is a key and a value on one line");
    }
  }
  ::close(in);
  Check(got == Expected(Text(data, size)), "the reader returns the messages the frames hold");
  return 0;
}
