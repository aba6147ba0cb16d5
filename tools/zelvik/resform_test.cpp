// Runs the built resform on stored solutions, as the server does for each requested format.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "zelvik/codec.h"
#include "zelvik/solution.h"
#include "zelvik/test_support.h"

namespace orvane::zelvik {
namespace {

using testing::BinDir;
using testing::Child;

// Gives each test its own temporary directory and one small solution, and runs the real program as
// a child process, so that the tests see just its output and exit status.
class ResformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/resform-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    solution_.problem_name = "afiro";
    solution_.status = SolStatus::kOptimal;
    solution_.objective = -464.7531428571;
    solution_.bound = solution_.objective;
    // The fields are name, value and dual. 25.5 has an exact binary form, so the JSON test can
    // compare it with plain equality.
    solution_.columns = {{"X01", 80, 0}, {"X02", 25.5, 0}};
    solution_.rows = {{"R09", 0, -0.628}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process opens it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // resform's standard output, and whether it exited with success.
  std::pair<std::string, bool> Run(const std::string& file, const std::string& form,
                                   const std::string& check_file = "") {
    std::vector<std::string> args{BinDir() + "/resform", file, form};
    // An empty name leaves the argument out altogether, so the program sees the two-argument call
    // and not a check file with an empty path.
    if (!check_file.empty()) args.push_back(check_file);
    Child c(args);
    int status = 0;
    std::string out = c.ReadAllAndWait(&status);
    // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal counts as a failure.
    return {out, WIFEXITED(status) && WEXITSTATUS(status) == 0};
  }

  std::string dir_;
  Solution solution_;
};

TEST_F(ResformTest, ProducesEveryFormThatParsesBack) {
  std::string stored = EncodeStored(solution_);
  std::string path = WriteFile("solution.b.zst", stored);
  struct Case {
    const char* form;
    // The layer the test removes before it looks at the form itself.
    Compression compression;
  } cases[] = {
      {"-.txt", Compression::kNone},      {"-.jtask", Compression::kNone},
      {"-.jtask.gz", Compression::kGzip}, {"-.jtask.zst", Compression::kZstd},
      {"-.task", Compression::kNone},     {"-.task.gz", Compression::kGzip},
      {"-.task.zst", Compression::kZstd}, {"-.b", Compression::kNone},
      {"-.b.gz", Compression::kGzip},     {"-.b.zst", Compression::kZstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto [out, ok] = Run(path, c.form);
    EXPECT_TRUE(ok);
    auto plain = Decompress(out, c.compression);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    std::string_view form = c.form;
    if (form == "-.txt") {
      // The text form prints ten significant digits, so -464.7531428571 is rounded to
      // -464.7531429.
      EXPECT_NE(plain->find("Objective:   -464.7531429"), std::string::npos) << *plain;
    } else if (form.starts_with("-.jtask")) {
      // The last argument turns exceptions off: bad JSON gives a discarded value, which the next
      // assertion reports under the traced form.
      auto doc = nlohmann::json::parse(*plain, nullptr, false);
      ASSERT_FALSE(doc.is_discarded());
      EXPECT_EQ(doc["status"], "OPTIMAL");
      EXPECT_EQ(doc["variables"][1]["value"], 25.5);
    } else {
      auto back = DecodeBinary(*plain);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      // Exact equality holds even for the doubles, because the binary record copies their bytes
      // and never goes through decimal text.
      EXPECT_EQ(*back, solution_);
    }
  }
  // The binary form compressed with zstd is the stored file's content again.
  auto again = DecodeStored(Run(path, "-.b.zst").first);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, solution_);
}

// The check file adds the check to the text and JSON forms; one that cannot be used leaves it
// out and the solution is still delivered.
TEST_F(ResformTest, AddsTheCheckFromItsFile) {
  const std::string path = WriteFile("solution.b.zst", EncodeStored(solution_));
  const std::string line =
      "objective=-464.75314285714285 bound=0 row=1e-12 integrality=0 objective-mismatch=yes";
  // The damaged file keeps the first 30 characters of the line, which is the objective field and
  // the blank after it, so the other fields are gone. The missing file is never created.
  const struct {
    const char* name;
    std::string check_file;
    bool has_check;
  } cases[] = {
      {"check file", WriteFile("solution.check", line + "\n"), true},
      {"damaged check file", WriteFile("damaged.check", line.substr(0, 30)), false},
      {"missing check file", dir_ + "/none.check", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, text_ok] = Run(path, "-.txt", c.check_file);
    EXPECT_TRUE(text_ok);
    EXPECT_NE(text.find("Objective:   -464.7531429"), std::string::npos) << text;
    // Comparing the search result with has_check lets one assertion demand the line in the first
    // case and its absence in the other two.
    EXPECT_EQ(
        text.find("\nCheck:       objective -464.7531429, largest violations: bound 0, row "
                  "1e-12, integrality 0; the recomputed objective DIFFERS") != std::string::npos,
        c.has_check)
        << text;
    auto [json, json_ok] = Run(path, "-.jtask", c.check_file);
    EXPECT_TRUE(json_ok);
    auto doc = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.contains("check"), c.has_check);
    if (c.has_check) {
      EXPECT_EQ(doc["check"]["objective_mismatch"], true);
    }
    auto [binary, binary_ok] = Run(path, "-.b", c.check_file);
    EXPECT_TRUE(binary_ok);
    // The binary record has no field for a check, so its bytes must be the same whether or not the
    // check file was usable.
    EXPECT_EQ(binary, EncodeBinary(solution_));
  }
}

TEST_F(ResformTest, FailuresWriteNothing) {
  std::string stored = EncodeStored(solution_);
  std::string good = WriteFile("good.b.zst", stored);
  std::string damaged = stored;
  // Flips a single bit in the middle of the compressed data and keeps the length, so the damage
  // can't be noticed by size alone.
  damaged[damaged.size() / 2] ^= 0x40;
  // The first three cases pair an intact file with a form that must be refused; the others pair a
  // valid form with a bad file. The uncompressed record is itself a valid encoding and lacks only
  // the zstd layer of a stored file.
  struct Case {
    const char* name;
    std::string file;
    std::string form;
  } cases[] = {
      {"unknown form", good, "-.lp"},
      {"compressed text", good, "-.txt.gz"},
      {"unknown compression", good, "-.b.bz2"},
      {"damaged file", WriteFile("damaged.b.zst", damaged), "-.txt"},
      {"truncated file", WriteFile("short.b.zst", stored.substr(0, 20)), "-.jtask"},
      {"uncompressed record", WriteFile("raw.b", EncodeBinary(solution_)), "-.txt"},
      {"missing file", dir_ + "/none.b.zst", "-.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, ok] = Run(c.file, c.form);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace orvane::zelvik
