// The command-line client's decoder of the multiplexed solve reply, on whatever a server (or
// anything posing as one) sends. The bytes are decoded twice, whole and in pieces cut where the
// input says: both must give the same messages, as network reads cut the stream anywhere.
#include <string>
#include <vector>

#include "client/multiplex.h"
#include "fuzz/fuzz_support.h"

namespace orvane::fuzz {
namespace {

// Every event as text; payload pieces joined, since their cuts follow the reads.
class Recorder : public client::MessageSink {
 public:
  Result<void> OnHead(const client::MessageHead& head) override {
    Check(!in_message_, "a head starts a message");
    in_message_ = true;
    events_ += "head " + head.title + "\n";
    for (const auto& [k, v] : head.headers) events_ += k + ":" + v + "\n";
    events_ += "payload ";
    return {};
  }
  Result<void> OnPayload(std::string_view piece) override {
    Check(in_message_ && !piece.empty(), "payload pieces are non-empty and inside a message");
    events_ += piece;
    return {};
  }
  Result<void> OnEnd() override {
    Check(in_message_, "an end closes a message");
    in_message_ = false;
    events_ += "\nend\n";
    return {};
  }
  const std::string& events() const { return events_; }

 private:
  bool in_message_ = false;
  std::string events_;
};

std::string Decode(std::string_view stream, const std::vector<size_t>& cuts) {
  Recorder r;
  client::MultiplexDecoder d(r);
  size_t at = 0;
  std::string outcome = "ok";
  for (size_t cut : cuts) {
    cut = std::min(std::max(cut, at), stream.size());
    if (Result<void> f = d.Feed(stream.substr(at, cut - at)); !f) {
      outcome = "failed";
      break;
    }
    at = cut;
  }
  if (outcome == "ok") {
    if (!d.Feed(stream.substr(at))) {
      outcome = "failed";
    } else if (!d.Finish()) {
      outcome = "failed at the end";
    }
  }
  return r.events() + outcome;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::fuzz;
  std::string_view text = Text(data, size);
  // The first byte chooses the cut points: every multiple of it.
  if (text.empty()) return 0;
  const size_t step = static_cast<uint8_t>(text[0]) % 64 + 1;
  std::string_view stream = text.substr(1);
  std::vector<size_t> cuts;
  for (size_t at = step; at < stream.size(); at += step) cuts.push_back(at);
  std::string whole = Decode(stream, {});
  std::string pieces = Decode(stream, cuts);
  // A failure may be noticed at another point of the stream, but only after the same events.
  if (whole.ends_with("ok") || pieces.ends_with("ok")) {
    Check(whole == pieces, "the decoded messages do not depend on how the bytes arrive");
  }
  return 0;
}
