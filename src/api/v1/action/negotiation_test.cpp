/*
 * Pins down header negotiation with tables of header values and the results expected for them.
 * Formats are chosen in two steps, a sort by weight and then a pick from the sorted list, and the
 * second table runs both steps together. The strict reading and the callback flags are tested on
 * their own.
 */
#include "api/v1/action/negotiation.h"

#include <gtest/gtest.h>

namespace orvane::api::action {
namespace {

using List = std::vector<std::string>;

// A piece without a weight counts as 1, so "b" and ";x" from the second value pass "a" at 0.5. A
// weight that cannot be read sorts behind it, and "a" and "b" then keep their header order.
TEST(AcceptsList, WeightsAndOrder) {
  struct Case {
    List values;
    List want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"application/x-zelvik-task;q=0.2, application/json;q=0.9"},
       {"application/json", "application/x-zelvik-task"}},
      {{"text/plain; q=0.9, application/x-zelvik-b"}, {"application/x-zelvik-b", "text/plain"}},
      {{"application/json;charset=utf-8"}, {"application/json"}},
      {{"a;q=0.5", "b,;x"}, {"b", ";x", "a"}},  // a leading ";" keeps the whole piece
      {{"a;q=x, b;q=, c"}, {"c", "a", "b"}},
      {{"x,,y"}, {"x", "", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_list(c.values), c.want);
}

// An unknown suffix or subtype disqualifies an entry without ending the search: three entries are
// passed over before the plain "text/plain" is taken.
TEST(SelectFormat, FirstSolutionFormatOrDefault) {
  struct Case {
    List values;
    std::string want;
  };
  const Case cases[] = {
      {{}, "application/x-zelvik-task"},
      {{"*/*"}, "application/x-zelvik-task"},
      {{"application/x-zelvik-task;q=0.2, application/json;q=0.9"}, "application/json"},
      {{"text/plain; q=0.9, application/x-zelvik-b"}, "application/x-zelvik-b"},
      {{"application/json;charset=utf-8"}, "application/json"},
      {{"application/x-zelvik-task+zstd"}, "application/x-zelvik-task+zstd"},
      {{"text/plain+gzip, application/x-zelvik-lp, application/x-zelvik-b+bz2, text/plain"},
       "text/plain"},
      {{"application/x-zelvik-multiplex, application/x-zelvik-jtask+gzip"},
       "application/x-zelvik-jtask+gzip"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selectFormat(accepts_list(c.values), kDefaultSolutionFormat), c.want)
        << (c.values.empty() ? "" : c.values[0]);
}

// Stricter than accepts_list: the blank before "q" in "text/plain; q=0.5" drops the whole piece
// here.
TEST(GetAccept, StrictPieces) {
  struct Case {
    std::string value;
    List want;
  };
  const Case cases[] = {
      {"", {}},
      {"application/json;q=0.5, text/plain", {"text/plain", "application/json"}},
      {"text/plain; q=0.5", {}},
      {" text/plain ,application/json;q=1.0", {"text/plain", "application/json"}},
      {"text/*", {}},
      {"a;q=0.30000001, b;q=0.3", {"a", "b"}},  // equal in single precision: header order
      // A piece longer than any media type is malformed, whatever its length (this one used to
      // overflow the stack in the regex engine).
      {std::string(60000, 'a') + ", text/plain", {"text/plain"}},
      {"text/plain;q=0." + std::string(60000, '5'), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetAccept(c.value), c.want) << c.value;
}

TEST(CallbackFlags, WholeValuesAnyCase) {
  // One value holding a comma is a single unknown word and sets no flag; the same words sent as
  // two values give 2 | 4 = 6.
  EXPECT_EQ(CallbackFlagsFromHeaders({"log, msg"}, {}, {}), 0);
  EXPECT_EQ(CallbackFlagsFromHeaders({"LOG", "msg"}, {}, {}), 2 | 4);
  EXPECT_EQ(CallbackFlagsFromHeaders({"wrn", "err"}, {"Simple", "values", "x"}, {"YES"}),
            8 | 16 | 32 | 64 | 128);
}

}  // namespace
}  // namespace orvane::api::action
