/*
 * Checks how solver messages are split into title, header lines and payload, and how they are put
 * back together. Two in-memory sources drive the reader: one limits how many bytes each read
 * returns, the other turns the end of its text into an error. The reader tests call title, headers
 * and rest in that order, because each call continues where the one before stopped. The last test
 * goes through the whole-message functions instead and feeds formatted text back into the parser.
 */
#include "solverproto/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solverproto/vocabulary.h"

namespace orvane::solverproto {
namespace {

// Hands out its text a few bytes per read, so that lines and the empty line fall across reads.
class DribbleSource : public msgio::Source {
 public:
  DribbleSource(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  Result<size_t> Read(void* buf, size_t n) override {
    // The smallest of the caller's room, the step and what is left. With step 3, "stop\n\n"
    // arrives as "sto" and "p\n\n"; the next read gives 0, which marks the end of the message.
    size_t k = std::min({n, step_, text_.size() - pos_});
    text_.copy(static_cast<char*>(buf), k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

// A source that breaks off after its text, as a channel whose input ended inside a message.
class BrokenSource : public TextSource {
 public:
  using TextSource::TextSource;
  Result<size_t> Read(void* buf, size_t n) override {
    Result<size_t> r = TextSource::Read(buf, n);
    // The base class runs first, so the whole text is delivered before the error takes the place
    // of the 0 that would mean a normal end.
    if (r && *r == 0) return Fail("broke off");
    return r;
  }
};

TEST(HeaderLineTest, SplitsAtFirstColonWithoutTrimming) {
  struct Case {
    const char* line;
    bool has_setting;
    const char* key;
    const char* value;
  } cases[] = {
      {"res:ZVX_RES_OK", true, "res", "ZVX_RES_OK"},
      {"time: 1:2", true, "time", " 1:2"},
      {"key:", true, "key", ""},
      {":value", false, "", ""},
      {"no colon", false, "", ""},
  };
  for (const Case& c : cases) {
    HeaderLine h = ParseHeaderLine(c.line);
    EXPECT_EQ(h.line, c.line);
    // Must stop the test on a mismatch, since the setting is dereferenced below.
    ASSERT_EQ(h.setting.has_value(), c.has_setting) << c.line;
    if (c.has_setting) {
      EXPECT_EQ(h.setting->first, c.key);
      EXPECT_EQ(h.setting->second, c.value);
    }
  }
}

// The same bytes read whole and a byte or a few at a time, under both cut-off rules.
TEST(MessageReaderTest, ReadsTitleHeadersAndPayload) {
  // One wire text and what must come out of it; the expected fields other than fails_error go
  // unchecked when kFails is expected to refuse the text.
  struct Case {
    const char* name;
    std::string wire;
    std::string title;
    std::vector<std::string> lines;  // header lines as received
    std::string payload;
    std::string head;
    const char* fails_error;  // under Cutoff::kFails; nullptr: read like kEndsHeader
  };
  const Case cases[] = {
      {"full",
       "ok\r\nres:ZVX_RES_OK\nnocolon\n:skipped\ntrm:a:b\n\nline1\n\nline2",
       "ok",
       {"res:ZVX_RES_OK", "nocolon", ":skipped", "trm:a:b"},
       "line1\n\nline2",
       "ok\r\nres:ZVX_RES_OK\nnocolon\n:skipped\ntrm:a:b\n\n",
       nullptr},
      {"empty payload", "stop\n\n", "stop", {}, "", "stop\n\n", nullptr},
      {"payload with CR LF", "log\r\n\r\na\r\n", "log", {}, "a\r\n", "log\r\n\r\n", nullptr},
      {"bare title", "stop", "stop", {}, "", "stop", "Unexpected end of message"},
      {"title line only", "stop\n", "stop", {}, "", "stop\n", "Unexpected end of message"},
      {"no empty line", "data\nk:v", "data", {"k:v"}, "", "data\nk:v", "Unexpected end of message"},
      {"empty message", "", "", {}, "", "", "Unexpected end of message"},
  };
  for (const Case& c : cases) {
    // Step 1 puts even "\r" and "\n" in separate reads; 4096 delivers each of these short texts in
    // a single read.
    for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
      for (Cutoff cutoff : {Cutoff::kFails, Cutoff::kEndsHeader}) {
        SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step) +
                     (cutoff == Cutoff::kFails ? " fails" : " ends header"));
        DribbleSource in(c.wire, step);
        MessageReader mr(in, cutoff);
        std::string title;
        std::vector<std::string> lines;
        // Starts as a success, so that a payload never read after an earlier failure adds no error
        // of its own below.
        Result<std::string> payload = "";
        Result<std::string> t = mr.ReadTitle();
        Result<void> h = {};
        if (t) {
          title = *t;
          h = mr.ReadHeaders([&](const HeaderLine& l) { lines.push_back(l.line); });
          if (h) payload = mr.ReadRest();
        }
        // At most one of the three holds an error, as each step runs only after the one before it
        // succeeded.
        std::optional<Error> err;
        if (!t) err = t.error();
        if (!h) err = h.error();
        if (!payload) err = payload.error();
        if (cutoff == Cutoff::kFails && c.fails_error) {
          ASSERT_TRUE(err.has_value());
          EXPECT_EQ(err->text(), c.fails_error);
          continue;
        }
        ASSERT_FALSE(err.has_value()) << err->text();
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(*payload, c.payload);
        // Head keeps what the parsed lines lose: the "\r" of "ok\r\n", and whether the last line
        // had its "\n" at all.
        EXPECT_EQ(mr.Head(), c.head);
      }
    }
  }
}

TEST(MessageReaderTest, CopyAfterTitleKeepsHeaderLines) {
  // The server relays some messages as they are: title first, then everything else raw.
  DribbleSource in("msg\nk:v\n\ntext", 2);
  MessageReader mr(in);
  ASSERT_EQ(*mr.ReadTitle(), "msg");
  EXPECT_EQ(*mr.ReadRest(), "k:v\n\ntext");
}

TEST(MessageReaderTest, Failures) {
  const std::string long_line(2 * MessageReader::kMaxLine, 'x');
  for (Cutoff cutoff : {Cutoff::kFails, Cutoff::kEndsHeader}) {
    // Named because TextSource only views the bytes, so they must outlive the reader. The line is
    // 2,097,152 characters against a limit of 1,048,576.
    const std::string wire = "ok\n" + long_line + "\n\n";
    TextSource in(wire);
    MessageReader mr(in, cutoff);
    ASSERT_TRUE(mr.ReadTitle().has_value());
    Result<void> h = mr.ReadHeaders([](const HeaderLine&) {});
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().text(), "Header line too long");
  }
  // The source's error reaches the caller, in the header part and in the payload alike.
  for (const char* wire : {"ok\nres:", "ok\n\npayload"}) {
    SCOPED_TRACE(wire);
    BrokenSource in(wire);
    // Under kEndsHeader a normal end after "res:" would be accepted as a header, so this shows
    // that a source error is not mistaken for an end.
    Result<Message> m = ReadMessage(in, Cutoff::kEndsHeader);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), "broke off");
  }
}

TEST(MessageTest, ParseAndFormat) {
  Result<Message> m = ParseMessage("ok\r\nres:ZVX_RES_OK\nnocolon\n:skipped\ntrm:a:b\n\nline1");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->title, "ok");
  // Four header lines were sent, but "nocolon" and ":skipped" carry no setting and are left out.
  ASSERT_EQ(m->headers.size(), 2u);
  EXPECT_EQ(m->Header(kKeyRes), "ZVX_RES_OK");
  EXPECT_EQ(m->Header(kKeyTrm), "a:b");
  EXPECT_EQ(m->Header("absent"), "");
  EXPECT_EQ(m->payload, "line1");

  // The payload itself begins with empty lines: only the first empty line ends the headers, and
  // the two after it must survive.
  Result<Message> start = ParseMessage(
      FormatMessage(kTitleStart, {{kKeyStream, kStreamLog}, {kKeyStream, kStreamMsg}}, "\n\nbody"));
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(start->HasHeader(kKeyStream, kStreamLog));
  EXPECT_TRUE(start->HasHeader(kKeyStream, kStreamMsg));
  EXPECT_FALSE(start->HasHeader(kKeyStream, kStreamErr));
  // With a repeated key Header gives the first value, LOG; HasHeader above also finds the second.
  EXPECT_EQ(start->Header(kKeyStream), kStreamLog);
  EXPECT_EQ(start->payload, "\n\nbody");
}

}  // namespace
}  // namespace orvane::solverproto
