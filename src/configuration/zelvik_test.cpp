/*
 * Checks how solver versions are parsed, how one is chosen for a request, and which solver
 * directories discovery keeps. The first two tests walk tables of input and expected result; the
 * choice runs against a hand-built set of four versions. The discovery tests write small shell
 * scripts into a temporary directory and let DetectZelvik() run them as real processes, so they
 * need a POSIX shell.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "configuration/configuration.h"
#include "configuration/zelvikver.h"

namespace orvane::configuration {
namespace {

namespace fs = std::filesystem;

TEST(Ver3FromString, Table) {
  struct Case {
    const char* text;
    Ver3 want;
  };
  // The default of -1 tells an absent part from a real 0. A dot with no digit after it ends the
  // reading, so "10." keeps only 10; a part too large for int32 is capped and the next one is
  // still read.
  const Case cases[] = {
      {"10.1.7", {10, 1, 7}}, {"10.1", {10, 1, -1}},
      {"10", {10, -1, -1}},   {"10.1.7beta", {10, 1, 7}},
      {"x10", {-1, -1, -1}},  {"", {-1, -1, -1}},
      {"10.", {10, -1, -1}},  {"99999999999.2", {2147483647, 2, -1}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ver3FromString(c.text, -1), c.want) << c.text;
}

// Fills the containers as DetectZelvik() leaves them. The versions must ascend: SelectZelvikVer()
// walks ZelvikVers from the back to find the highest match, and emplace keeps the first entry of a
// pair, so 10.1 stands for 10.1.2.
PathsSettings WithVersions() {
  PathsSettings p;
  for (Ver3 v : {Ver3{10, 0, 5}, Ver3{10, 1, 2}, Ver3{10, 1, 7}, Ver3{11, 0, 1}}) {
    p.ZelvikDict[v] = "/dir/" + v.String();
    p.ZelvikVers.push_back(v);
    p.ZelvikDict2.emplace(v.Short(), v);
  }
  p.ZelvikDfltVer = {10, 1, 7};
  return p;
}

TEST(SelectZelvikVer, Table) {
  const PathsSettings p = WithVersions();
  struct Case {
    const char* request;
    const char* want;  // nullptr: not found
  };
  // In "]10.0;11[" the lower bound moves past all of 10.0 to 10.1.0 and the upper bound is 11.0.0,
  // excluded, which leaves 10.1.7 as the highest match.
  const Case cases[] = {
      {"", "10.1.7"},
      {"10.1", "10.1.2"},
      {"10.1.7", "10.1.7"},
      {"  10.1.7", "10.1.7"},
      {"10.1.3", nullptr},
      {"10", nullptr},
      {"12.0", nullptr},
      {"<11", "10.1.7"},
      {"<=10.1", "10.1.7"},
      {"<10.1", "10.0.5"},
      {">=10.1", "11.0.1"},
      {">10", "11.0.1"},
      {">11.0.1", nullptr},
      {"<=10.1.2", "10.1.2"},
      {"[10.0;10.1]", "10.1.7"},
      {"[10.0;10.1[", "10.0.5"},
      {"]10.0;11[", "10.1.7"},
      {"]10.1;11]", "11.0.1"},
      {"10.1a", nullptr},
      {"10.1 ", nullptr},
      {"> 10 trailing", "11.0.1"},
      {"latest", nullptr},
      // Numbers at the int32 limit (larger ones read as the limit) carry into the next part.
      {">2147483647", nullptr},
      {"<=99999999999", "11.0.1"},
      {"]10.1.2147483647;11]", "11.0.1"},
      {"]10.2147483647;11[", nullptr},
  };
  for (const auto& c : cases) {
    auto got = p.SelectZelvikVer(c.request);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the check fails, so got is dereferenced only when
      // it holds a value.
      EXPECT_FALSE(got.has_value()) << c.request << " gave " << got->String();
    } else {
      ASSERT_TRUE(got.has_value()) << c.request;
      EXPECT_EQ(got->String(), c.want) << c.request;
    }
  }
  // A request longer than any version form is refused (its blanks used to overflow the stack
  // in the regex engine).
  EXPECT_FALSE(p.SelectZelvikVer(std::string(60000, ' ') + "10.1.7").has_value());
  PathsSettings none;
  EXPECT_FALSE(none.SelectZelvikVer("").has_value());
}

// A solver directory whose programs are small shell scripts.
class FakeSolvers : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-zelvik-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Dir(const std::string& name, const std::string& pipe_script,
                  const std::string& tool_script = "", bool with_resform = true) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    Script(dir / "zelvikpipe", pipe_script);
    if (with_resform) Script(dir / "resform", "exit 0");
    if (!tool_script.empty()) Script(dir / "zelvik", tool_script);
    return dir.string();
  }

 private:
  static void Script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // The stream above is a temporary that closes the file at the end of its statement, before
    // anything runs the script.
    chmod(p.c_str(), 0755);
  }
  fs::path root_;
};

TEST_F(FakeSolvers, DiscoveryKeepsUsableDirectoriesAndDropsTheRest) {
  Configuration c;
  const std::string a = Dir("a", "printf 10.1.2");
  const std::string b = Dir("b", "printf '10.1.2\\n'");  // a line end makes the version invalid
  const std::string d = Dir("d", "exit 0", "echo 'ZELVIK Version 11.0.1 (build 5)' >&2");
  const std::string e = Dir("e", "exit 3");
  const std::string f = Dir("f", "printf 9.0.0", "", /*with_resform=*/false);
  const std::string g = Dir("g", "exit 0", "echo nothing");
  const std::string h = Dir("h", "printf 10.1.2");  // same version as a: h serves it
  // A non-empty list skips the search of PATH and HOME. Order matters: a comes first and sets the
  // default version, while h comes later and replaces a's directory for 10.1.2.
  c.Paths.Zelvik = {a, b, d, e, f, g, h, "/nonexistent"};
  ASSERT_TRUE(c.DetectZelvik());
  EXPECT_EQ(c.Paths.ZelvikDict.size(), 2u);
  EXPECT_EQ(c.Paths.ZelvikDict.at(Ver3{10, 1, 2}), h);
  EXPECT_EQ(c.Paths.ZelvikDict.at(Ver3{11, 0, 1}), d);
  EXPECT_EQ(c.Paths.ZelvikDfltVer, (Ver3{10, 1, 2}));
  EXPECT_EQ(c.Paths.ZelvikVers, (std::vector<Ver3>{{10, 1, 2}, {11, 0, 1}}));
  EXPECT_EQ(c.Paths.ZelvikDict2.at(Ver2{11, 0}), (Ver3{11, 0, 1}));
}

TEST_F(FakeSolvers, NothingUsableFindsNothing) {
  Configuration c;
  c.Paths.Zelvik = {Dir("x", "exit 1")};
  EXPECT_FALSE(c.DetectZelvik());
  EXPECT_EQ(c.Paths.ZelvikDfltVer, Ver3{});
}

}  // namespace
}  // namespace orvane::configuration
