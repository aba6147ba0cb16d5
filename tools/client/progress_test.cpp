// The progress line: the figures it shows and how it shares standard error with the log.
#include "client/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane::client {
namespace {

// The header values stay text here, because SolveFigures parses the numbers itself.
MessageHead Head(std::string title, std::vector<std::pair<std::string, std::string>> headers) {
  return MessageHead{std::move(title), std::move(headers)};
}

// Each row feeds its messages in order to a fresh SolveFigures, so figures build up within a row
// but do not carry over to the next. The gap is |incumbent - bound| / |incumbent|: 18.5 / 3089
// rounds to 0.60%, and -8 against -10 gives 2 / 8, or 25.00%. Equal values print a bare 0%,
// decided on the full numbers and not on the seven digits shown.
TEST(SolveFigures, TextFromTheCallbacks) {
  struct Case {
    const char* name;
    std::vector<MessageHead> messages;
    const char* text;
  };
  const Case cases[] = {
      {"nothing yet", {}, "0.0 s  nodes 0  incumbent -  bound -  gap -"},
      {"no incumbent yet",
       {Head("cb-info", {{"time", "1.04"},
                         {"nodes", "12"},
                         {"iterations", "340"},
                         {"primal-bound", "inf"},
                         {"dual-bound", "2.5"}})},
       "1.0 s  nodes 12  incumbent -  bound 2.5  gap -"},
      {"incumbent and bound",
       {Head("cb-info", {{"time", "12.34"},
                         {"nodes", "1520"},
                         {"primal-bound", "3089"},
                         {"dual-bound", "3070.5"}})},
       "12.3 s  nodes 1520  incumbent 3089  bound 3070.5  gap 0.60%"},
      {"a new incumbent between two reports",
       {Head("cb-info",
             {{"time", "2"}, {"nodes", "40"}, {"primal-bound", "10"}, {"dual-bound", "-10"}}),
        Head("cb-intsol", {{"objective", "-8"}, {"time", "2.5"}})},
       "2.5 s  nodes 40  incumbent -8  bound -10  gap 25.00%"},
      {"proven optimal",
       {Head("cb-info", {{"time", "3"},
                         {"nodes", "7"},
                         {"primal-bound", "-464.7531429"},
                         {"dual-bound", "-464.7531429"}})},
       "3.0 s  nodes 7  incumbent -464.7531  bound -464.7531  gap 0%"},
      {"incumbent zero: no relative gap",
       {Head("cb-info", {{"time", "1"}, {"primal-bound", "0"}, {"dual-bound", "-1"}})},
       "1.0 s  nodes 0  incumbent 0  bound -1  gap -"},
      {"a late message does not turn the clock back",
       {Head("cb-info", {{"time", "5"}}), Head("cb-intsol", {{"objective", "4"}, {"time", "4.9"}})},
       "5.0 s  nodes 0  incumbent 4  bound -  gap -"},
      {"values that are no numbers are passed over",
       {Head("cb-info", {{"time", "2"}, {"nodes", "9"}, {"dual-bound", "1"}}),
        Head("cb-info", {{"time", "soon"}, {"nodes", "9.5"}, {"dual-bound", ""}})},
       "2.0 s  nodes 9  incumbent -  bound 1  gap -"},
  };
  for (const Case& c : cases) {
    SolveFigures f;
    // Update returns true even when none of a message's values parse, since its answer depends on
    // the title alone.
    for (const MessageHead& m : c.messages) EXPECT_TRUE(f.Update(m)) << c.name;
    EXPECT_EQ(f.Text(), c.text) << c.name;
  }
  SolveFigures f;
  // Titles that carry no figures are refused. In the second message "cb-info" is only a header
  // key, which does not count as the title.
  EXPECT_FALSE(f.Update(Head("cb-code", {{"code", "SOLVE_BEGIN"}})));
  EXPECT_FALSE(f.Update(Head("cbmap", {{"cb-info", "time,nodes"}})));
}

// The blanks expected below follow from the text lengths: "long text" has 9 characters and "short"
// has 5, so 4 blanks pad the rewrite, while Suspend then clears just 5.
TEST(ProgressLine, RewritesInPlaceAndMakesRoomForOtherOutput) {
  std::ostringstream err;
  {
    ProgressLine line(err);
    line.Show("long text");
    line.Show("short");  // the rest of the longer text is blanked
    line.Suspend();
    err << "log line\n";
    line.Show("while suspended");  // not drawn in the middle of other output
    line.Resume();
    line.Suspend();
    err << "partial";  // the line stays away until other output ends a line
    // Stored but not written. The destructor at the end of the block calls Suspend, which finds
    // nothing drawn and writes nothing either.
    line.Show("newer");
  }
  EXPECT_EQ(err.str(),
            "\rlong text"
            "\rshort    "
            "\r     \r"
            "log line\n"
            "\rwhile suspended"
            "\r               \r"
            "partial");
}

}  // namespace
}  // namespace orvane::client
