// The multiplexed reply decoder over byte streams cut at every position.
#include "client/multiplex.h"

#include "client/fake_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::client {
namespace {

// Inside orvane::client, testing:: names the namespace of the fake server, not GoogleTest's.
std::string Encode(std::string_view message, size_t max_frame = 32767) {
  return testing::EncodeMessage(message, max_frame);
}

// One message as the sink saw it. Payload pieces are joined, so two decodings compare equal
// however the stream was cut.
struct Decoded {
  std::string title;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
  bool ended = false;

  bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  os << "{" << d.title << " |";
  for (const auto& [k, v] : d.headers) os << " " << k << "=" << v;
  // Payloads may be binary, so a failed comparison prints only their size.
  return os << " | " << d.payload.size() << " bytes" << (d.ended ? "" : " unended") << "}";
}

// Records the messages and checks the order of calls as well: a head only after the previous
// message ended, payload and end only inside an open message.
class Recorder : public MessageSink {
 public:
  Result<void> OnHead(const MessageHead& head) override {
    EXPECT_TRUE(messages.empty() || messages.back().ended) << "head inside a message";
    messages.push_back({head.title, head.headers, "", false});
    return {};
  }
  Result<void> OnPayload(std::string_view piece) override {
    EXPECT_FALSE(piece.empty());
    EXPECT_FALSE(messages.empty() || messages.back().ended) << "payload outside a message";
    // Refuses before storing anything, so the message stays recorded with its head and an empty
    // payload.
    if (fail_on_payload) return Fail("sink refused");
    messages.back().payload.append(piece);
    return {};
  }
  Result<void> OnEnd() override {
    EXPECT_FALSE(messages.empty() || messages.back().ended) << "end outside a message";
    messages.back().ended = true;
    return {};
  }

  std::vector<Decoded> messages;
  bool fail_on_payload = false;
};

// Feeds the stream in the given pieces and finishes it.
std::vector<Decoded> Decode(const std::vector<std::string_view>& pieces) {
  Recorder rec;
  MultiplexDecoder d(rec);
  for (std::string_view p : pieces) {
    Result<void> r = d.Feed(p);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(r) << r.error().text();
  }
  Result<void> r = d.Finish();
  EXPECT_TRUE(r) << r.error().text();
  return rec.messages;
}

TEST(MultiplexDecoder, MessagesSurviveEveryCut) {
  // The explicit length keeps the bytes after the embedded NUL. The payload also contains an empty
  // line, which must not be taken for the end of a head.
  std::string solution("\x28\xb5\x2f\xfd\n\nbinary\0\x80 part\n", 20);
  std::string stream;
  // These 21 bytes make three full frames of 7 and then an empty last frame.
  stream += Encode("log\n\nIter 1: obj 3.5\n", 7);  // frames cut inside the title and lines
  stream += Encode("msg\nk:v\n\nhello");
  stream += Encode("");  // an empty message
  stream += Encode("cb-intsol\nobj:1.5\nbound:2\n\n");
  // A zero-length non-final frame inside a message.
  stream += std::string("\x00\x04wrn\n", 6) + std::string("\x00\x00", 2) +
            std::string("\x80\x05\nwarn", 7);
  // Lines ending in CR LF must decode like those ending in LF. One of the 5-byte frames holds the
  // end of the head together with the first payload byte, so the decoder has to split it.
  stream += Encode("ok\r\nres:ZVX_RES_OK\r\ntrm:ZVX_TRM_MAX\r\n\r\n" + solution, 5);

  const std::vector<Decoded> want = {
      {"log", {}, "Iter 1: obj 3.5\n", true},
      {"msg", {{"k", "v"}}, "hello", true},
      {"", {}, "", true},
      {"cb-intsol", {{"obj", "1.5"}, {"bound", "2"}}, "", true},
      {"wrn", {}, "warn", true},
      {"ok", {{"res", "ZVX_RES_OK"}, {"trm", "ZVX_TRM_MAX"}}, solution, true},
  };
  EXPECT_EQ(Decode({stream}), want);
  // Both ends are included, so one of the two pieces is empty at the first and the last cut.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string_view s = stream;
    ASSERT_EQ(Decode({s.substr(0, cut), s.substr(cut)}), want) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  // One byte per call splits every frame header and every line end.
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(Decode(bytes), want);
}

TEST(MultiplexDecoder, LargePayloadInFullFrames) {
  std::string log(100000, 'x');
  // Puts a newline first in the payload and at every 97th byte after it; none of them may be
  // parsed as a head line.
  for (size_t i = 0; i < log.size(); i += 97) log[i] = '\n';
  std::string stream = Encode("log\n\n" + log);
  // The message has 100005 bytes: three full frames of 32767 and a last one of 1704. The first
  // header is therefore 0x7f 0xff, the largest length without the last-frame bit.
  ASSERT_EQ(static_cast<uint8_t>(stream[0]), 0x7f);
  ASSERT_EQ(static_cast<uint8_t>(stream[1]), 0xff);
  std::vector<Decoded> got = Decode({stream});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, log);
}

// Covers the ways a head can end: at an empty line, at the first text line of a "fail", or at the
// end of the message.
TEST(MultiplexDecoder, HeadForms) {
  struct Case {
    const char* name;
    std::string message;
    Decoded want;
  };
  const Case cases[] = {
      {"final failure: text right after the header lines",
       "fail\nres:ZVX_RES_ERR_FILE\nError: cannot read\nline 2",
       {"fail", {{"res", "ZVX_RES_ERR_FILE"}}, "Error: cannot read\nline 2", true}},
      {"load failure: an empty line before the text",
       "fail\nres:ZVX_RES_ERR_FORMAT\n\nbad: row 3",
       {"fail", {{"res", "ZVX_RES_ERR_FORMAT"}}, "bad: row 3", true}},
      {"failure without text", "fail\nres:X\n", {"fail", {{"res", "X"}}, "", true}},
      {"failure with a one-line text and no line end",
       "fail\nres:X\nbroken",
       {"fail", {{"res", "X"}}, "broken", true}},
      {"title alone, no line end", "log", {"log", {}, "", true}},
      {"header lines without the empty line",
       "cbmap\na:1\nb:2",
       {"cbmap", {{"a", "1"}, {"b", "2"}}, "", true}},
      {"lines without a key are skipped; values are not trimmed",
       "msg\nnocolon\n:novalue\nk: v :x\n\npayload",
       {"msg", {{"k", " v :x"}}, "payload", true}},
  };
  for (const Case& c : cases) {
    // Frames of 3 bytes cut inside titles and lines. The message "log" fills one frame exactly, so
    // an empty last frame follows and only the end of the message completes its title.
    std::string stream = Encode(c.message, 3);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      std::string_view s = stream;
      std::vector<Decoded> got = Decode({s.substr(0, cut), s.substr(cut)});
      ASSERT_EQ(got.size(), 1u) << c.name;
      ASSERT_EQ(got[0], c.want) << c.name << ", cut at " << cut;
    }
  }
}

TEST(MultiplexDecoder, StreamCutOffInsideAMessageFails) {
  std::string stream = Encode("log\n\nsome text");
  // Starts at 1 because a stream of no bytes ends properly. The first cut leaves half a frame
  // header, and the last one lacks a single payload byte.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    Recorder rec;
    MultiplexDecoder d(rec);
    ASSERT_TRUE(d.Feed(std::string_view(stream).substr(0, cut)));
    Result<void> r = d.Finish();
    ASSERT_FALSE(r) << "cut at " << cut;
    EXPECT_EQ(r.error().text(), "the reply stream ended in the middle of a message");
  }
}

TEST(MultiplexDecoder, EndlessHeadIsRefused) {
  Recorder rec;
  MultiplexDecoder d(rec);
  // A full frame that is not the last one and has no line end, so the title never completes.
  std::string frame = std::string("\x7f\xff", 2) + std::string(32767, 'h');
  Result<void> r;
  // Two frames give 65534 bytes, just within the limit of 65536, and the third exceeds it. The
  // loop runs while r holds success, which is also its initial state.
  for (int i = 0; i < 4 && r; ++i) r = d.Feed(frame);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("header lines longer than"), std::string::npos);
  // The sink hears nothing of a message whose head was refused.
  EXPECT_TRUE(rec.messages.empty());
  // Once stopped, it stays stopped.
  EXPECT_FALSE(d.Feed(Encode("log\n\nx")));
  EXPECT_FALSE(d.Finish());
}

TEST(MultiplexDecoder, SinkErrorStopsTheDecoder) {
  Recorder rec;
  rec.fail_on_payload = true;
  MultiplexDecoder d(rec);
  // Both messages arrive in one call, so the count below shows that decoding stops at the error
  // and never reaches the second head.
  Result<void> r = d.Feed(Encode("log\n\ntext") + Encode("msg\n\nmore"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sink refused");
  EXPECT_EQ(rec.messages.size(), 1u);
  // Even a well-formed new message is refused, since the stored error is returned before any byte
  // is looked at.
  EXPECT_FALSE(d.Feed(Encode("log\n\nx")));
}

}  // namespace
}  // namespace orvane::client
