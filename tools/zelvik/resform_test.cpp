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

class ResformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/resform-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    solution_.problem_name = "afiro";
    solution_.status = SolStatus::kOptimal;
    solution_.objective = -464.7531428571;
    solution_.bound = solution_.objective;
    solution_.columns = {{"X01", 80, 0}, {"X02", 25.5, 0}};
    solution_.rows = {{"R09", 0, -0.628}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // resform's standard output, and whether it exited with success.
  std::pair<std::string, bool> Run(const std::string& file, const std::string& form) {
    Child c({BinDir() + "/resform", file, form});
    int status = 0;
    std::string out = c.ReadAllAndWait(&status);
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
      EXPECT_NE(plain->find("Objective:   -464.7531429"), std::string::npos) << *plain;
    } else if (form.starts_with("-.jtask")) {
      auto doc = nlohmann::json::parse(*plain, nullptr, false);
      ASSERT_FALSE(doc.is_discarded());
      EXPECT_EQ(doc["status"], "OPTIMAL");
      EXPECT_EQ(doc["variables"][1]["value"], 25.5);
    } else {
      auto back = DecodeBinary(*plain);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(*back, solution_);
    }
  }
  // The binary form compressed with zstd is the stored file's content again.
  auto again = DecodeStored(Run(path, "-.b.zst").first);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, solution_);
}

TEST_F(ResformTest, FailuresWriteNothing) {
  std::string stored = EncodeStored(solution_);
  std::string good = WriteFile("good.b.zst", stored);
  std::string damaged = stored;
  damaged[damaged.size() / 2] ^= 0x40;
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
