/*
 * Checks the four functions that turn media types and settings into file names, solver arguments
 * and the start message. The two name tests walk a table of inputs in which a null expectation
 * stands for a refusal, and they check the error as well as the success. The other two compare
 * whole results, so a changed order, an extra entry or a missing one fails them. No test starts a
 * solver or touches a file.
 */
#include <gtest/gtest.h>

#include "taskman/taskman.h"

namespace orvane::taskman {
namespace {

using namespace std::chrono_literals;

// The refused rows cover an unknown compression, an unknown subtype and upper case in either part.
// The row ending in a bare "+" must pass as uncompressed.
TEST(ProblemFileNameTest, MapsSubtypeAndCompression) {
  struct Case {
    const char* type;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"application/x-zelvik-task+zstd", "problem.task.zst"},
      {"application/x-zelvik-json", "problem.jtask"},
      {"application/x-zelvik-jtask+gzip", "problem.jtask.gz"},
      {"application/x-zelvik-lp+", "problem.lp"},
      {"application/x-zelvik-mps", "problem.mps"},
      {"application/x-zelvik-b", "problem.b"},
      {"application/x-zelvik-opf", "problem.opf"},
      {"application/x-zelvik-ptf", "problem.ptf"},
      {"application/x-zelvik-cbf", "problem.cbf"},
      {"application/x-zelvik-task+bz2", nullptr},
      {"application/X-ZELVIK-TASK", nullptr},
      {"application/x-zelvik-task+ZSTD", nullptr},
      {"application/octet-stream", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ProblemFileName(c.type);
    if (c.want) {
      // ASSERT rather than EXPECT, since reading *got below needs a value; a failure here ends the
      // test, and the rows after it do not run.
      ASSERT_TRUE(got.has_value()) << c.type << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.type;
    } else {
      ASSERT_FALSE(got.has_value()) << c.type;
      // The message must repeat the whole content type as it was given, not just the part that
      // failed the lookup.
      EXPECT_EQ(got.error().text(), std::string("Invalid content type: ") + c.type);
    }
  }
}

// Unlike problem files, an unlisted application subtype such as x-zelvik-lp is accepted and falls
// back to "-.task"; an unknown compression or another major type is refused.
TEST(ConverterOutputNameTest, MapsRequestedSolutionFormats) {
  struct Case {
    const char* fmt;
    const char* want;  // nullptr: InvalidSolutionFormatRequested
  } cases[] = {
      {"text/plain", "-.txt"},
      {"text/plain+gzip", "-.txt"},
      {"application/json", "-.jtask"},
      {"application/x-zelvik-json+zstd", "-.jtask.zst"},
      {"application/x-zelvik-jtask+gzip", "-.jtask.gz"},
      {"application/x-zelvik-task", "-.task"},
      {"application/x-zelvik-task+gzip", "-.task.gz"},
      {"application/x-zelvik-b+gzip", "-.b.gz"},
      {"application/x-zelvik-b", "-.b"},
      {"application/x-zelvik-lp", "-.task"},
      {"application/x-zelvik-task+bz2", nullptr},
      {"image/png", nullptr},
      {"text/html", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ConverterOutputName(c.fmt);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.fmt;
      EXPECT_EQ(*got, c.want) << c.fmt;
    } else {
      ASSERT_FALSE(got.has_value()) << c.fmt;
      // Both the error's identity and its text are pinned, so rewording the message fails this
      // test too.
      EXPECT_TRUE(got.error().Is(InvalidSolutionFormatRequested)) << c.fmt;
      EXPECT_EQ(got.error().text(), "Invalid solution format requested");
    }
  }
}

TEST(SolverArgsTest, AddsEachPositiveLimitInOrder) {
  configuration::TasksSettings none;
  // Set to zero explicitly, so the result does not depend on this field's default. The other
  // limits keep theirs, and the empty list shows that none of those defaults adds an argument.
  none.TaskSizeLimit = 0;
  EXPECT_TRUE(SolverArgs(none).empty());

  configuration::TasksSettings all;
  all.TaskSizeLimit = 1000;
  all.ItemLimit = 10;
  all.NonzeroLimit = 20;
  // 1 << 20 is 1048576, the decimal text expected below.
  all.MemoryLimit = 1 << 20;
  all.TimeLimit = 2500ms;  // halves round away from zero
  all.CPUTimeLimit = 1499ms;
  EXPECT_EQ(SolverArgs(all),
            (std::vector<std::string>{"--limit-size", "1000", "--limit-items", "10",
                                      "--limit-nonzeros", "20", "--limit-mem", "1048576",
                                      "--limit-time", "3", "--limit-cpu-time", "1"}));

  configuration::TasksSettings some;
  some.TaskSizeLimit = 0;
  some.NonzeroLimit = 5;
  // Negative counts as unset, just like zero, so only the nonzero limit is left in the result.
  some.ItemLimit = -1;
  EXPECT_EQ(SolverArgs(some), (std::vector<std::string>{"--limit-nonzeros", "5"}));
}

TEST(StartMessageTest, CarriesThreadLimitAndRequestedStreams) {
  EXPECT_EQ(StartMessage(0, CBFlags_None), "start\ncallback:STATS\nstream:LOG\n\n");
  // The log flag changes nothing here: apart from the thread limit, the text equals the one for no
  // flags.
  EXPECT_EQ(StartMessage(4, CBFlag_LOG_STREAM),
            "start\nthread-limit:4\ncallback:STATS\nstream:LOG\n\n");
  // A negative thread count leaves the thread-limit line out, as zero does. With all these flags
  // set, the streams come before the callbacks and the warning line is last.
  EXPECT_EQ(StartMessage(-1, CBFlag_MSG_STREAM | CBFlag_WRN_STREAM | CBFlag_ERR_STREAM |
                                 CBFlag_CB_SIMPLE | CBFlag_CB_VALUES | CBFlag_RESPONSE),
            "start\ncallback:STATS\nstream:LOG\nstream:MSG\nstream:WRN\nstream:ERR\n"
            "callback:SIMPLE\ncallback:VALUES\nwarning:YES\n\n");
}

}  // namespace
}  // namespace orvane::taskman
