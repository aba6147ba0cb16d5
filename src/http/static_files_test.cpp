/*
 * Checks the header parsers, the date formatter and the extension lookup by calling them directly,
 * without a request or a file to send. The range test runs a table of headers, while the others
 * compare single inputs with their results. Only the extension lookup reaches outside the process,
 * since it may read the system's type list.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

namespace orvane::http::static_files {
namespace {

using Kind = RangeRequest::Kind;

TEST(ParseRangeTest, OneRangeOrTheWholeFile) {
  struct Case {
    const char* header;
    uint64_t size;
    Kind kind;
    ByteRange range;
  };
  const Case cases[] = {
      {"bytes=0-9", 100, Kind::kPart, {0, 9}},
      {"bytes=90-", 100, Kind::kPart, {90, 99}},
      {"bytes=90-1000", 100, Kind::kPart, {90, 99}},  // clipped to the end
      {"bytes=-10", 100, Kind::kPart, {90, 99}},
      {"bytes=-1000", 100, Kind::kPart, {0, 99}},
      {"bytes= 5 - 6 ", 100, Kind::kPart, {5, 6}},
      {"bytes=100-", 100, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 100, Kind::kUnsatisfiable, {}},
      {"bytes=0-0", 0, Kind::kUnsatisfiable, {}},
      // Anything else is answered with the whole file.
      {"bytes=0-1,5-6", 100, Kind::kWhole, {}},
      {"bytes=9-5", 100, Kind::kWhole, {}},
      {"items=0-5", 100, Kind::kWhole, {}},
      {"bytes=a-b", 100, Kind::kWhole, {}},
      {"bytes=-", 100, Kind::kWhole, {}},
      {"bytes=99999999999999999999-", 100, Kind::kWhole, {}},
      {"bytes=+1-2", 100, Kind::kWhole, {}},
      {"", 100, Kind::kWhole, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RangeRequest r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // The range has a meaning only for a part, so for the other kinds just the kind is compared.
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(r.range, c.range);
    }
  }
}

TEST(HttpDateTest, ReadsAndWritesTheFixedForm) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // Each string breaks a different rule. The last one is 29 characters long only with its trailing
  // space; trimming leaves 28, so the length test refuses it.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT "}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(EtagListTest, MatchesStrongAndWeakForms) {
  const char* etag = "\"1a-2b\"";
  EXPECT_TRUE(EtagListMatches("*", etag));
  EXPECT_TRUE(EtagListMatches("\"1a-2b\"", etag));
  // The first item differs, so this passes only if the loop goes on past the comma and drops the
  // W/ mark.
  EXPECT_TRUE(EtagListMatches("\"x\", W/\"1a-2b\"", etag));
  EXPECT_FALSE(EtagListMatches("\"1a-2c\"", etag));
  EXPECT_FALSE(EtagListMatches("", etag));
}

TEST(MimeTypeTest, KnownTypesAndCase) {
  EXPECT_EQ(MimeTypeByExtension(".png"), "image/png");
  EXPECT_EQ(MimeTypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(MimeTypeByExtension(".js"), "text/javascript; charset=utf-8");
  // Holds as long as the system's list has no such extension either.
  EXPECT_EQ(MimeTypeByExtension(".no-such-type"), "");
}

}  // namespace
}  // namespace orvane::http::static_files
