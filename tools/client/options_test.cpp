// The client's command line: content types from file names, server URLs and argument rules.
#include "client/options.h"

#include <gtest/gtest.h>

namespace orvane::client {
namespace {

// Covers the formats in kFormats, both compression suffixes, a directory with dots in its name and
// a path in capitals.
TEST(ContentTypeForFile, KnownExtensionsAndCompression) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"afiro.mps", "application/x-zelvik-mps"},
      {"dir.with.dots/p.lp", "application/x-zelvik-lp"},
      {"p.task", "application/x-zelvik-task"},
      {"p.jtask", "application/x-zelvik-jtask"},
      {"p.json", "application/x-zelvik-json"},
      {"p.b", "application/x-zelvik-b"},
      {"p.opf", "application/x-zelvik-opf"},
      {"p.ptf", "application/x-zelvik-ptf"},
      {"p.cbf", "application/x-zelvik-cbf"},
      {"p.mps.gz", "application/x-zelvik-mps+gzip"},
      {"p.task.zst", "application/x-zelvik-task+zstd"},
      {"/tmp/AFIRO.MPS.GZ", "application/x-zelvik-mps+gzip"},
      {"p.b.zst", "application/x-zelvik-b+zstd"},
  };
  for (const Case& c : cases) {
    Result<std::string> t = ContentTypeForFile(c.path);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(t) << c.path << ": " << t.error().text();
    EXPECT_EQ(*t, c.type) << c.path;
  }
}

// The names fail for different reasons: an unknown extension, a compression suffix with no format
// under it, no extension at all, nothing before the extension, an unsupported compression, and a
// path that ends in a slash.
TEST(ContentTypeForFile, UnknownNamesAreRefusedWithAHint) {
  for (const char* path : {"p.txt", "p.gz", "mps", ".mps", "p.mps.bz2", "p.zst", "dir.mps/"}) {
    Result<std::string> t = ContentTypeForFile(path);
    ASSERT_FALSE(t) << path << " gave " << *t;
    // The hint matters because naming the type by hand is the user's way out when the file name
    // says nothing.
    EXPECT_NE(t.error().text().find("--content-type"), std::string::npos) << t.error().text();
  }
}

// The last value contains a slash and so must come back unchanged, without a second prefix.
TEST(ExpandContentType, ShortNamesGetThePrefix) {
  EXPECT_EQ(ExpandContentType("mps"), "application/x-zelvik-mps");
  EXPECT_EQ(ExpandContentType("lp+gzip"), "application/x-zelvik-lp+gzip");
  EXPECT_EQ(ExpandContentType("application/x-zelvik-task+zstd"), "application/x-zelvik-task+zstd");
}

// Each row lists the parsed parts and the Host header built from them, so parsing and HostHeader
// are checked as a pair. The row with port "080" shows why the port is normalised: it has to
// compare equal to the default and vanish from the header.
TEST(ParseServerUrl, Forms) {
  struct Case {
    const char* url;
    bool https;
    const char* host;
    const char* port;
    const char* base;
    const char* host_header;
  };
  const Case cases[] = {
      {"http://localhost:30080", false, "localhost", "30080", "", "localhost:30080"},
      {"http://example.org", false, "example.org", "80", "", "example.org"},
      {"https://example.org/", true, "example.org", "443", "", "example.org"},
      {"https://example.org:8443/solver/", true, "example.org", "8443", "/solver",
       "example.org:8443"},
      {"http://[::1]:8080", false, "::1", "8080", "", "[::1]:8080"},
      {"https://[::1]", true, "::1", "443", "", "[::1]"},
      {"http://127.0.0.1:080", false, "127.0.0.1", "80", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Result<ServerUrl> u = ParseServerUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->https, c.https) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->base, c.base) << c.url;
    EXPECT_EQ(u->HostHeader(), c.host_header) << c.url;
  }
}

// Ports are tried just outside the valid range on both sides, 0 and 65536, as well as empty and
// with trailing text. The others lack a supported scheme or a host, have a broken bracket, or
// contain a character that is not allowed.
TEST(ParseServerUrl, RefusesOtherForms) {
  for (const char* url : {"localhost:30080", "ftp://h", "http://", "http://:80", "http://h:",
                          "http://h:0", "http://h:65536", "http://h:8x", "http://user@h",
                          "http://h/?q=1", "http://[::1", "http://[::1]x", "http://h h"}) {
    EXPECT_FALSE(ParseServerUrl(url)) << url;
  }
}

// Runs whole command lines through ParseArgs, reusing one result variable; the ASSERT before each
// group of checks stops the test before a failed result is dereferenced.
TEST(ParseArgs, CommandsOptionsAndDefaults) {
  // Mixes a short option, the "=" form and a separate value, all placed after the operand.
  Result<Options> o = ParseArgs({"solve", "p.mps.gz", "-o", "sol.txt", "--accept=text/plain", "-s",
                                 "https://h:1/x", "--solver-version", "10.1"},
                                nullptr);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->command, Command::kSolve);
  EXPECT_EQ(o->problem_file, "p.mps.gz");
  EXPECT_EQ(o->content_type, "application/x-zelvik-mps+gzip");
  EXPECT_EQ(o->output, "sol.txt");
  EXPECT_EQ(o->accept, "text/plain");
  EXPECT_TRUE(o->server.https);
  EXPECT_EQ(o->server.base, "/x");
  EXPECT_EQ(o->solver_version, "10.1");

  // Options before the command; the default server; --content-type over the file name.
  o = ParseArgs({"-c", "lp", "submit", "problem.data"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->content_type, "application/x-zelvik-lp");
  EXPECT_EQ(o->server.HostHeader(), "localhost:30080");

  o = ParseArgs({"stream", "p.mps", "--stream", "WRN", "--callback", "values"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  // The kind comes back in lower case, with "log" put in front although it was not asked for.
  EXPECT_EQ(o->streams, (std::vector<std::string>{"log", "wrn"}));
  EXPECT_EQ(o->callbacks, (std::vector<std::string>{"values"}));

  o = ParseArgs({"log", "T", "--offset", "12", "-f", "--poll-interval", "0.25"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->job_token, "T");
  EXPECT_EQ(o->offset, 12);
  EXPECT_TRUE(o->follow);
  // 0.25 seconds, converted to milliseconds.
  EXPECT_EQ(o->poll_interval.count(), 250);

  o = ParseArgs({"background", "--job", "T", "--no-wait"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->job_token, "T");
  // With a job token there is nothing to upload, so the operand may be missing and the file stays
  // empty.
  EXPECT_TRUE(o->problem_file.empty());

  // A file named like an option after "--".
  o = ParseArgs({"submit", "--", "-odd.mps"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->problem_file, "-odd.mps");

  o = ParseArgs({"stream", "p.mps", "--no-progress"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  // An unset optional does not compare equal to false, so this also proves that the option was
  // recorded.
  EXPECT_EQ(o->progress, false);
  o = ParseArgs({"stream", "p.mps"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(o->progress.has_value());  // decided by whether standard error is a terminal

  // --version stands alone; a named server is asked too.
  o = ParseArgs({"--version"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->command, Command::kClientVersion);
  EXPECT_FALSE(o->server_named);
  o = ParseArgs({"--version", "-s", "http://h:1"}, nullptr);
  ASSERT_TRUE(o) << o.error().text();
  // The flag is set by the option itself, whatever address it carries.
  EXPECT_TRUE(o->server_named);
  EXPECT_EQ(o->server.HostHeader(), "h:1");

  o = ParseArgs({}, nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->command, Command::kHelp);
  // There is no problem file here, which solve would normally refuse; help has to return before
  // that check.
  o = ParseArgs({"solve", "--help"}, nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->command, Command::kHelp);
}

// Three cases of precedence: the variable alone, the option over the variable, and neither, which
// leaves the token empty.
TEST(ParseArgs, AccessTokenFromOptionOrEnvironment) {
  Result<Options> o = ParseArgs({"version"}, "from-env");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->access_token, "from-env");
  o = ParseArgs({"version", "--token", "from-option"}, "from-env");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->access_token, "from-option");
  o = ParseArgs({"version"}, nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->access_token, "");
  // The variable is checked too, since a line break in it would otherwise reach a request header.
  EXPECT_FALSE(ParseArgs({"version"}, "bad\r\nX-Injected: 1"));
}

TEST(ParseArgs, MistakesGiveClearErrors) {
  struct Case {
    std::vector<std::string> args;
    // Only a fragment of the message, so the wording around it may change without breaking the
    // test.
    const char* error_part;
  };
  const Case cases[] = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"solve", "p.mps", "--frob"}, "unknown option '--frob'"},
      {{"solve", "p.mps", "-o"}, "needs a value"},
      {{"solve", "p.mps", "--follow=yes"}, "takes no value"},
      {{"submit", "p.mps", "--offset", "3"}, "does not apply to the submit command"},
      {{"version", "-o", "x"}, "does not apply to the version command"},
      {{"solve"}, "wants one problem file"},
      {{"solve", "a.mps", "b.mps"}, "wants one problem file"},
      {{"solve", "a.mps", "--job", "T"}, "either a problem file or --job"},
      {{"solve", "--job", "T", "-c", "mps"}, "apply to an upload"},
      {{"submit", "p.dat"}, "cannot tell the problem's format"},
      {{"log"}, "wants one job token"},
      {{"log", "T", "--offset", "-1"}, "--offset wants a byte position"},
      {{"log", "T", "--offset", "1x"}, "--offset wants a byte position"},
      {{"log", "T", "--poll-interval", "0"}, "--poll-interval wants seconds"},
      {{"log", "T", "--poll-interval", "nan"}, "--poll-interval wants seconds"},
      {{"break", "T", "--job", "U"}, "given twice"},
      {{"stream", "p.mps", "--stream", "cb"}, "--stream wants log, msg, wrn or err"},
      {{"stream", "p.mps", "--callback", "all"}, "--callback wants simple or values"},
      {{"version", "-s", "localhost:1"}, "must start with http:// or https://"},
      {{"version", "extra"}, "takes no arguments"},
      {{"solution", "T", "-a", "text/plain\r\nX: y"}, "control character"},
      {{"break", "T\nX: y"}, "control character"},
      {{"solve", "p.mps", "-a", "application/x-zelvik-multiplex"}, "use the stream command"},
      {{"solve", "p.mps", "--version"}, "--version takes no command"},
      {{"--version", "-o", "x"}, "option --output does not apply to --version"},
      {{"solve", "p.mps", "--progress"}, "does not apply to the solve command"},
  };
  for (const Case& c : cases) {
    Result<Options> o = ParseArgs(c.args, nullptr);
    // Uses args[0], so a case with no arguments must not be added to this table.
    ASSERT_FALSE(o) << c.args[0] << " ... was accepted";
    EXPECT_NE(o.error().text().find(c.error_part), std::string::npos)
        << "got: " << o.error().text() << "\nwanted: " << c.error_part;
  }
}

}  // namespace
}  // namespace orvane::client
