/*
 * Checks media type splitting, UTF-8 repair, password input and the result type. The text tests
 * run tables of inputs and expected outputs. The password test feeds each input through one pipe
 * and captures the prompt through another, so no terminal is involved.
 */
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
    // Repair swaps single bytes for single dots, so offsets into the text stay valid.
    EXPECT_EQ(got.size(), c.in.size());
  }
}

// Input that is not a terminal: the first line of a pipe, as `echo pw | orvane reset-admin`.
TEST(ReadNewPassword, TakesTheFirstLineOfAPipe) {
  struct Case {
    std::string input;
    std::string password;  // empty: an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"piped pw\n", "piped pw", ""},
      {"first\nsecond\n", "first", ""},  // only the first line counts
      {"no newline", "no newline", ""},  // as `printf %s pw` sends it
      {"windows\r\n", "windows", ""},
      {" spaced \n", " spaced ", ""},  // spaces are part of a password
      {"", "", "no password given (end of input)"},
      {"\n", "", "the password is empty"},
      {"\r\nlater\n", "", "the password is empty"},
  };

  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // The write comes before there is a reader, which works because these inputs are far smaller
    // than a pipe's buffer.
    ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Without this close the inputs that lack a newline would never reach end of input, and the
    // call would block.
    close(in[1]);
    ReadPasswordParameters params;
    params.Text = "Password? ";
    params.input_fd = in[0];
    params.output_fd = out[1];
    Result<std::string> got = ReadNewPassword(params);
    // With the write end closed, the read below returns 0 instead of hanging when no prompt was
    // written.
    close(out[1]);
    // Reading at most 63 bytes leaves a terminating zero for the string comparison.
    char shown[64] = {};
    ASSERT_GE(read(out[0], shown, sizeof shown - 1), 0);
    // The newline after the prompt is expected in the failing cases too.
    EXPECT_STREQ(shown, "Password? \n") << c.input;
    if (c.password.empty()) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().text(), c.error) << c.input;
    } else {
      ASSERT_TRUE(got) << c.input << ": " << got.error().text();
      EXPECT_EQ(*got, c.password);
    }
    close(in[0]);
    close(out[0]);
  }
}

TEST(Result, CarriesValueOrErrorAndComparesKindsByIdentity) {
  // Static storage lets the lambda use the kind without capturing it, and gives it one address for
  // the whole test.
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
  // The text equals that of the failure above, yet it must not match, because no kind was given.
  EXPECT_FALSE(Error("queue full").Is(kFull));
  Result<void> ok;
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace orvane::utils
