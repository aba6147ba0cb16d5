#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "utils/console.h"
#include "utils/result.h"
#include "utils/text.h"

namespace orvane::utils {
namespace {

TEST(SplitFmt, Table) {
  struct Case {
    std::string in, major, minor, ext;
  };
  const Case cases[] = {
      {"text/plain", "text", "plain", ""},
      {"application", "application", "", ""},
      {"application/x-zelvik-task+zstd", "application", "x-zelvik-task", "zstd"},
      {"a/b+c+d", "a", "b", "c+d"},
      {"a/+gzip", "a", "", "gzip"},
      {"Text/Plain; charset=x", "Text", "Plain; charset=x", ""},
  };
  for (const auto& c : cases) {
    MediaType m = SplitFmt(c.in);
    EXPECT_EQ(m.major, c.major) << c.in;
    EXPECT_EQ(m.minor, c.minor) << c.in;
    EXPECT_EQ(m.ext, c.ext) << c.in;
  }
}

TEST(FixUTF8String, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff"
       "b",
       "a.b"},
      {"\xe2\x82"
       "x",
       "..x"},
      {"\xef\xbf\xbd ok", "\xef\xbf\xbd ok"},    // valid text keeps an encoded U+FFFD
      {"\xef\xbf\xbd\xff", "...."},              // invalid elsewhere: it is replaced too
      {"\xc3\xa9\xed\xa0\x80", "\xc3\xa9..."},   // a surrogate is not valid
      {"\xc0\xaf", ".."},                        // overlong form
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // four-byte sequence
  };
  for (const auto& c : cases) {
    std::string got = FixUTF8String(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), c.in.size());
  }
}

TEST(ReadPassword, FailsWithStatusOneWithoutAConsole) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        dup2(fds[0], STDIN_FILENO);
        (void)ReadPassword({});
      },
      testing::ExitedWithCode(1), "could not read password:  ");
}

TEST(Result, CarriesValueOrErrorAndComparesKindsByIdentity) {
  static const ErrorKind kFull{"full"};
  auto f = [](int x) -> Result<int> {
    if (x < 0) return Fail(kFull, "queue full");
    return x * 2;
  };
  ASSERT_TRUE(f(2).has_value());
  EXPECT_EQ(*f(2), 4);
  Result<int> bad = f(-1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kFull));
  EXPECT_EQ(bad.error().text(), "queue full");
  EXPECT_FALSE(Error("queue full").Is(kFull));
  Result<void> ok;
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace orvane::utils
