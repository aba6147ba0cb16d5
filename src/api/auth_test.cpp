// Credentials that cannot be checked because the database fails: the authentication
// middleware, the log-in and the web site's pages answer 500 with a message and an error line
// in the log, never 401 or a page for nobody, and a failed check counts no failed log-in.
// Real SQLite and the real web layer on a loopback socket; the failures are injected below the
// models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/auth.h"
#include "api/context.h"
#include "api/site/site.h"
#include "database/connection.h"
#include "database/models/models.h"
#include "database/models/testing/engines.h"
#include "http/testing.h"
#include "logging/serverlog.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCookie[] = "session";
constexpr char kUnreadable[] = "its account records cannot be read";

// Sends the server log to a memory file while it lives.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    logging::SetOutput(fd_);
    logging::SetLogLevel(logging::LogLevelWarning);
  }
  ~LogCapture() {
    logging::SetLogLevel(logging::LogLevelCritical);
    logging::SetOutput(STDERR_FILENO);
    ::close(fd_);
  }
  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

// A user who logs in, with a session and an access token; the log-in route, a route behind
// the authentication middleware, and a site with one templated page.
class CredentialsTest : public models::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(models::SetPasswordDigestCost({1 << 10, 8, 1}).has_value());
    models::User alice;
    alice.Username = "alice";
    alice.Email = "alice@example.org";
    alice.Password = "alice pw";
    alice.PermLogin = alice.PermUseAPI = alice.PermUseAccessTokens = true;
    auto created = alice.Create(conn());
    ASSERT_TRUE(created.has_value()) << created.error().text();
    alice_ = *created;
    auto session = alice_.CreateSession(conn(), 1h);
    ASSERT_TRUE(session.has_value());
    session_cookie_ = std::string(kCookie) + "=" + session->Code.String();
    auto token = alice_.CreateAccessToken(conn(), 1h, models::PermissionCanUseAccessTokens);
    ASSERT_TRUE(token.has_value());
    token_ = token->Secret;

    site_dir_ = std::filesystem::temp_directory_path() /
                ("auth_test_" + std::to_string(::getpid()) + "_" + std::to_string(alice_.ID));
    std::filesystem::create_directories(site_dir_);
    std::ofstream(site_dir_ / "page.content") << "<p>page</p>";
    std::ofstream(site_dir_ / "default.tmpl") << "{{#username}}hello {{username}}{{/username}}"
                                              << "{{^username}}log in{{/username}}{{content}}";
    auto templates = site::LoadTemplates({(site_dir_ / "default.tmpl").string()});
    ASSERT_TRUE(templates.has_value()) << templates.error().text();
    site::SiteOptions options;
    options.site_base = site_dir_.string();
    options.session_cookie = kCookie;
    site_.emplace(conn(), std::move(options), std::move(*templates));

    auto reply = [](http::Context& c) {
      const models::User* user = userFromContext(c);
      c.String(200, user ? user->Username : "");
    };
    router_.POST("/login", {Login(conn(), kCookie, 1h, false), reply});
    router_.GET("/whoami", {AuthMiddleWare(conn(), kCookie, std::nullopt), reply});
    router_.NoRoute([this](http::Context& c) { site_->Serve(c); });
    server_.emplace(router_, http::ServerOptions{});
  }
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(models::SetPasswordDigestCost(database::ScryptCost{}).has_value());
    std::error_code ec;
    std::filesystem::remove_all(site_dir_, ec);
    EngineTest::TearDown();
  }

  http::testing::Response Send(const std::string& request) {
    http::testing::RawClient client(server_->port());
    auto r = client.Roundtrip(request);
    if (!r) throw std::runtime_error("no response");
    return *r;
  }
  http::testing::Response LogIn(const std::string& password) {
    const std::string body = nlohmann::json{{"Username", "alice"}, {"Password", password}}.dump();
    return Send(
        "POST /login HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  http::testing::Response Get(const std::string& path, const std::string& header) {
    return Send(http::testing::Get(path, header + "\r\n"));
  }

  models::User alice_;
  std::string session_cookie_;
  std::string token_;
  std::filesystem::path site_dir_;
  std::optional<site::Site> site_;
  http::Router router_;
  std::optional<http::testing::TestServer> server_;
};

TEST_P(CredentialsTest, ChecksThatCannotReadTheDatabaseAnswer500) {
  struct Case {
    const char* name;
    const char* failing;  // the statements that fail
    std::function<http::testing::Response()> send;
  };
  const Case cases[] = {
      {"log-in, user look-up", "FROM users WHERE username", [&] { return LogIn("alice pw"); }},
      {"log-in, password check", "FROM users WHERE id", [&] { return LogIn("alice pw"); }},
      {"log-in with a wrong password, password check", "FROM users WHERE id",
       [&] { return LogIn("wrong pw"); }},
      {"session cookie", "FROM user_sessions",
       [&] { return Get("/whoami", "Cookie: " + session_cookie_); }},
      {"access token", "FROM user_auths",
       [&] { return Get("/whoami", "X-Zelvik-Access-Token: " + token_); }},
      {"access token, then the cookie", "FROM user_sessions",
       [&] {
         return Get("/whoami", "X-Zelvik-Access-Token: unknown\r\nCookie: " + session_cookie_);
       }},
      {"site page with a session cookie", "FROM user_sessions",
       [&] { return Get("/page.html", "Cookie: " + session_cookie_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    http::testing::Response r;
    {
      database::testing::FailStatements fail(conn(), c.failing, -1, "database is locked");
      r = c.send();
      EXPECT_EQ(fail.failed(), 1);
    }
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.body, HasSubstr(kUnreadable));
    EXPECT_EQ(r.Header("set-cookie"), "");
    EXPECT_THAT(log.Text(), HasSubstr("the account records cannot be read: database is locked"));
    EXPECT_THAT(log.Text(), Not(HasSubstr("alice pw")));
  }
  // The same requests with a database that works.
  EXPECT_EQ(Get("/whoami", "Cookie: " + session_cookie_).body, "alice");
  EXPECT_EQ(Get("/whoami", "X-Zelvik-Access-Token: " + token_).body, "alice");
  EXPECT_THAT(Get("/page.html", "Cookie: " + session_cookie_).body, HasSubstr("hello alice"));
  EXPECT_EQ(LogIn("wrong pw").status, 401);
  EXPECT_EQ(Get("/whoami", "X-Zelvik-Access-Token: unknown").status, 401);
}

// Log-ins that fail for the database count against nobody: after more of them than the free
// failures, the right password still logs in at once.
TEST_P(CredentialsTest, LogInsTheDatabaseFailsAreNotCountedAsFailures) {
  {
    database::testing::FailStatements fail(conn(), "FROM users WHERE id");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(LogIn("alice pw").status, 500) << i;
  }
  http::testing::Response r = LogIn("alice pw");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.Header("set-cookie"), HasSubstr(std::string(kCookie) + "="));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CredentialsTest, ::testing::Values(database::Driver::kSqlite),
                         models::testing::EngineName);

}  // namespace
}  // namespace orvane::api
