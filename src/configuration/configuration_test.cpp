#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "configuration/configfile.h"
#include "configuration/configuration.h"

namespace orvane::configuration {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array. It
  // returns that same buffer, and path_ copies the text before the array goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/orvane-conf-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Parent directories are created first, so a name may be nested. The stream is a temporary that
  // closes at the end of its statement, which leaves the file complete on return.
  fs::path Write(const std::string& name, const std::string& text) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  fs::path path_;
};

// Loads a configuration the way the command line does: file (may be empty), then overrides.
Result<Configuration> Load(const std::string& toml, std::map<std::string, std::string> overrides,
                           const std::string& file_name = "/etc/x/orvane.conf") {
  Configuration c;
  std::unique_ptr<ConfigFileStruct> file;
  if (!toml.empty()) {
    auto parsed = ConfigFileStruct::Parse(toml, file_name);
    if (!parsed) return Fail(parsed.error());
    file = std::make_unique<ConfigFileStruct>(std::move(*parsed));
    c.fileName = file_name;
  }
  // The nodes point into c, so c has to stay in place while the walk writes through them.
  auto nodes = DescribeFields(c);
  if (auto r = rec_conf(file.get(), overrides, nodes, c, ""); !r) return Fail(r.error());
  // The walk removes the overrides it recognizes, which is why Load takes the map by value. What
  // remains is unknown, and the first key in sorted order is reported, for example 'Http.Prot=1'.
  if (!overrides.empty())
    return Fail(UnknownConfEntry(overrides.begin()->first, overrides.begin()->second));
  return c;
}

// An unknown key in the file is ignored, while an unknown override is an error. Overrides that
// name a section, such as Http or Database.Sqlite, are accepted and leave the values inside it
// alone.
TEST(Configuration, ValuesFromFileAndOverrides) {
  auto c = Load(
      "unknown = 1\n"
      "[Http]\nPort = 8080\nUseTLS = true\nTrustedProxies = ['a', 'b']\n"
      "SessionCookieTimeout = '1 hour 30 minutes'\n"
      "[Tasks]\nTimeout = 90\nMemoryLimit = '4 GB'\nTaskSizeLimit = 1000\nItemLimit = "
      "9000000000\n"
      "[Database.Postgres]\nPort = 6543\n",
      {{"Http.UseTLS", "no"},
       {"Tasks.Formats", ""},
       {"Http.AccessControlAllowOrigin", "10.0.0.1,proxy"},
       {"Tasks.QueueCapacity", "-7"},
       {"Http", "ignored"},
       {"Database.Sqlite", "ignored"}});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Http.Port, 8080);
  EXPECT_FALSE(c->Http.UseTLS);  // the override wins over the file
  EXPECT_EQ(c->Http.TrustedProxies, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->Http.SessionCookieTimeout, std::chrono::minutes(90));
  EXPECT_EQ(c->Tasks.Timeout, std::chrono::seconds(90));
  // GB is a power of two here: 4 * 2^30 = 4294967296 bytes.
  EXPECT_EQ(c->Tasks.MemoryLimit, 4LL << 30);
  EXPECT_EQ(c->Tasks.TaskSizeLimit, 1000);
  EXPECT_EQ(c->Tasks.ItemLimit, 9000000000LL);
  EXPECT_EQ(c->Database.Postgres.Port, 6543);
  // An empty override yields an empty list, not a list holding one empty string.
  EXPECT_TRUE(c->Tasks.Formats.empty());
  EXPECT_EQ(c->Http.AccessControlAllowOrigin, (std::vector<std::string>{"10.0.0.1", "proxy"}));
  EXPECT_EQ(c->Tasks.QueueCapacity, -7);
  EXPECT_EQ(c->Http.HTMLTemplate, Configuration{}.Http.HTMLTemplate);  // untouched defaults
}

TEST(Configuration, Errors) {
  struct Case {
    std::string toml;
    std::map<std::string, std::string> overrides;
    std::string text;
  };
  // 2147483648 is one above the 32-bit maximum and is refused from the file and from an override
  // alike. 9223372037 seconds would be 9223372037000000000 ns, more than the 64-bit limit of
  // 9223372036854775807. File values are typed, so the string "8080" is no port, whereas overrides
  // arrive as text and are converted. The last case is a glob pattern with an unclosed bracket.
  const Case cases[] = {
      {"",
       {{"Tasks.Timeout", "90"}},
       "Invalid value '90' for configuration entry 'Tasks.Timeout'. Expected a duration"},
      {"[Http]\nPort = \"8080\"\n", {}, "Invalid value '8080' for configuration entry 'Http.Port'"},
      {"[Http]\nPort = 2147483648\n",
       {},
       "Invalid value '2147483648' for configuration entry 'Http.Port'"},
      {"",
       {{"Http.Port", "2147483648"}},
       "Invalid value '2147483648' for configuration entry 'Http.Port'"},
      {"",
       {{"Tasks.NumWorkers", "2147483648"}},
       "Invalid value '2147483648' for configuration entry 'Tasks.NumWorkers'"},
      {"",
       {{"Tasks.ItemLimit", "12x"}},
       "Invalid value '12x' for configuration entry 'Tasks.ItemLimit'"},
      {"", {{"Http.UseTLS", "1"}}, "Invalid value '1' for configuration entry 'Http.UseTLS'"},
      {"[Http]\nUseTLS = 'yes'\n", {}, "Invalid value 'yes' for configuration entry 'Http.UseTLS'"},
      {"[Tasks]\nMemoryLimit = true\n",
       {},
       "Invalid value 'true' for configuration entry 'Tasks.MemoryLimit'. Expected a size"},
      {"[Tasks]\nTimeout = 1.5\n",
       {},
       "Invalid value '1.5' for configuration entry 'Tasks.Timeout'. Expected a duration"},
      {"[Tasks]\nTimeout = 9223372037\n",
       {},
       "Invalid value '9223372037' for configuration entry 'Tasks.Timeout'. Expected a duration"},
      {"[Http]\nTrustedProxies = ['a', 1]\n",
       {},
       "Invalid value '[a 1]' for configuration entry 'Http.TrustedProxies'"},
      {"[Http]\nTrustedProxies = 'a'\n",
       {},
       "Invalid value 'a' for configuration entry 'Http.TrustedProxies'"},
      {"", {{"Http.Prot", "1"}}, "Unrecognized configuration entry 'Http.Prot=1'"},
      {"",
       {{"Paths.Zelvik", "/tmp/[x"}},
       "Invalid value '/tmp/[x' for configuration entry 'Paths.Zelvik'"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.toml, c.overrides);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(Configuration, SyntaxErrorNamesFileLineAndColumn) {
  auto r = ConfigFileStruct::Parse("[Http]\nPort = = 1\n", "/etc/x/orvane.conf");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("'/etc/x/orvane.conf' at line 2, column"));
}

TEST(Configuration, PathsResolveAgainstTheFileOrTheWorkingDirectory) {
  TempDir dir;
  dir.Write("solvers/10.0/bin/x", "");
  dir.Write("solvers/10.1/bin/x", "");
  const std::string conf = (dir.path() / "orvane.conf").string();
  auto c = Load(
      "[Paths]\nLogFile = 'logs/server.log'\nTaskBaseDir = '-'\n"
      "Zelvik = ['solvers/*/bin', 'none/*', '-', '/abs/path']\n",
      {{"Http.TLSKeyFile", "key.pem"}}, conf);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Paths.LogFile, (dir.path() / "logs/server.log").string());
  EXPECT_EQ(c->Paths.TaskBaseDir, "-");
  // An override is resolved against the working directory even though a file was loaded; a path
  // from the file is resolved against that file's directory.
  EXPECT_EQ(c->Http.TLSKeyFile, (fs::current_path() / "key.pem").string());
  // Matches take the place of their pattern in the list. A pattern without matches is kept as a
  // resolved path, and '-' and absolute paths stay as written.
  EXPECT_EQ(c->Paths.Zelvik, (std::vector<std::string>{
                                 (dir.path() / "solvers/10.0/bin").string(),
                                 (dir.path() / "solvers/10.1/bin").string(),
                                 (dir.path() / "none/*").string(),
                                 "-",
                                 "/abs/path",
                             }));
}

TEST(Configuration, WrittenFileReadsBackToTheSameValues) {
  Configuration original;
  original.Http.Port = 8081;
  original.Http.TrustedProxies = {"x \"quoted\"", "tab\there"};
  original.Tasks.Timeout = std::chrono::hours(2) + std::chrono::seconds(5);
  original.Tasks.MemoryLimit = 12345;
  original.Database.Postgres.Password = "secret";
  original.Paths.LogFile = "/var/log/orvane.log";
  // Relative paths would be resolved against the file on reading; keep them absolute here.
  original.Paths.TaskBaseDir = "/srv/tasks";
  original.Database.Sqlite.Path = "/srv/orvane.db";
  original.Http.SiteBase = "/srv/site";
  original.Http.HTMLTemplate = {"/srv/default.tmpl"};
  const std::string text = WriteConfig(original);
  EXPECT_THAT(text, HasSubstr("\n[Http]\n  AccessControlAllowOrigin = []\n"));
  EXPECT_THAT(text, HasSubstr("\n  [Database.MySql]\n    Address = \"\"\n"));
  EXPECT_THAT(text, HasSubstr("  Timeout = \"2h0m5s\"\n"));
  EXPECT_THAT(WriteConfigWithoutPasswords(original), Not(HasSubstr("secret")));

  auto back = Load(text, {}, "/etc/orvane.conf");
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the two written texts covers each entry the writer emits without listing the fields
  // one by one.
  EXPECT_EQ(WriteConfig(*back), text);
}

// Path lists are read as patterns: the files a pattern matched must read back as themselves
// also when their names hold pattern characters ("[" alone is a malformed pattern, "b*" would
// match "bx" too), and a pattern that matched nothing stays one.
TEST(Configuration, WrittenPathListsReadBackAsTheFilesTheyName) {
  TempDir dir;
  for (const char* name :
       {"solvers/[/x", "solvers/a[1]/x", "solvers/b*/x", "solvers/bx/x", "solvers/d\\e/x"}) {
    dir.Write(name, "");
  }
  const std::string conf = (dir.path() / "orvane.conf").string();
  auto first = Load("[Paths]\nZelvik = ['solvers/*', 'none/[ab]']\n", {}, conf);
  ASSERT_TRUE(first) << first.error().text();
  const fs::path solvers = dir.path() / "solvers";
  std::vector<std::string> expected = {(solvers / "[").string(), (solvers / "a[1]").string(),
                                       (solvers / "b*").string(), (solvers / "bx").string(),
                                       (solvers / "d\\e").string()};
  std::vector<std::string> matched(first->Paths.Zelvik.begin(), first->Paths.Zelvik.end() - 1);
  std::sort(matched.begin(), matched.end());
  ASSERT_EQ(matched, expected);
  ASSERT_EQ(first->Paths.Zelvik.back(), (dir.path() / "none/[ab]").string());
  auto back = Load(WriteConfig(*first), {}, conf);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Paths.Zelvik, first->Paths.Zelvik);
}

// The dotted keys of every duration field, and a field's storage in a record.
std::vector<std::string> DurationKeys(const std::vector<FieldNode>& nodes,
                                      const std::string& prefix = "") {
  std::vector<std::string> keys;
  for (const FieldNode& n : nodes) {
    if (n.kind == Kind::kSection) {
      for (std::string& k : DurationKeys(n.children, prefix + n.name + ".")) keys.push_back(k);
    } else if (n.kind == Kind::kDuration) {
      keys.push_back(prefix + n.name);
    }
  }
  return keys;
}

// Follows a key one section at a time by cutting at the first dot: 'Tasks.Timeout' enters Tasks
// and then looks for 'Timeout'. The pointer leads into the record the nodes describe, and is null
// when no duration has that key.
Duration* DurationField(std::vector<FieldNode>& nodes, const std::string& key) {
  const size_t dot = key.find('.');
  for (FieldNode& n : nodes) {
    if (dot != std::string::npos && n.kind == Kind::kSection && n.name == key.substr(0, dot)) {
      return DurationField(n.children, key.substr(dot + 1));
    }
    if (dot == std::string::npos && n.kind == Kind::kDuration && n.name == key) {
      return std::get<Duration*>(n.storage);
    }
  }
  return nullptr;
}

TEST(Configuration, EveryDurationFieldReadsBackAsWritten) {
  using namespace std::chrono_literals;
  // The values sit around the unit boundaries of ns, us, ms and s, and include mixed units and the
  // largest representable duration.
  const Duration values[] = {
      0ns,   1ns,         999ns,  1us, 1500ns,          999999ns,        1ms,
      500ms, 999999999ns, 1500ms, 90s, 2h + 5s + 500ms, Duration::max(), -5s,
      -2h,  // only whole negative seconds can be read (file integers)
  };
  Configuration probe;
  std::vector<FieldNode> probe_nodes = DescribeFields(probe);
  const std::vector<std::string> keys = DurationKeys(probe_nodes);
  // Keeps the loops below from passing with next to nothing checked if the key search finds too
  // few fields.
  ASSERT_GE(keys.size(), 10u);
  for (const std::string& key : keys) {
    for (Duration value : values) {
      SCOPED_TRACE(key + " = " + std::to_string(value.count()) + "ns");
      Configuration written;
      // Each record needs its own table, since the nodes point into one record; the keys are the
      // same for all of them.
      std::vector<FieldNode> nodes = DescribeFields(written);
      *DurationField(nodes, key) = value;
      const std::string text = WriteConfig(written);
      auto back = Load(text, {}, "/etc/orvane.conf");
      ASSERT_TRUE(back) << back.error().text();
      std::vector<FieldNode> read = DescribeFields(*back);
      EXPECT_EQ(DurationField(read, key)->count(), value.count());
    }
  }
}

TEST(Configuration, HelpShowsValuesInForce) {
  auto c = Load(
      "[Http]\nPort = 8080\nTrustedProxies = ['10.0.0.1', 'proxy']\n[Database.MySql]\n"
      "Password = 'hidden'\n",
      {});
  ASSERT_TRUE(c);
  std::ostringstream out;
  conf_help(*c, out);
  const std::string help = out.str();
  EXPECT_THAT(help, HasSubstr("[Http] # HTTP server configuration\n"));
  EXPECT_THAT(help,
              HasSubstr("\tPort = INT\n\t\t# Value: 8080\n\t\t# Serve HTTP(S) on this port\n"));
  EXPECT_THAT(help, HasSubstr("\tSessionCookieTimeout = DURATION\n\t\t# Value: \"720 hours 0 "
                              "minutes 0 seconds\"\n\t# Expiry time of the session cookie\n"));
  EXPECT_THAT(help, HasSubstr("\tTrustedProxies = [ \"...\",...]\n\t\t# Value: "
                              "[\"10.0.0.1\",\"proxy\"]\n"));
  EXPECT_THAT(help, HasSubstr("\tPassword = \"...\"\n\t\t# Value: \"\"\n"));
  EXPECT_THAT(help, Not(HasSubstr("hidden")));
  EXPECT_THAT(help, testing::EndsWith("\tapplication/x-zelvik-opf[+zstd|+gzip]\n\n\t \n"));
}

}  // namespace
}  // namespace orvane::configuration
