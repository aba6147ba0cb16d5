// The web site served by the real server from a small site directory of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run.h"
#include "server.h"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// Creates missing parent directories first, so callers can name nested files in any order. The
// temporary stream is closed at the end of its statement, so the text has reached the file before
// a server is started on it. Binary mode keeps the bytes exactly as given, and an existing file is
// replaced.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A site directory and its templates, made once for the suite.
class SiteFiles {
 public:
  SiteFiles() {
    char tmpl[] = "/tmp/orvane-site-XXXXXX";
    // mkdtemp replaces the X's in tmpl with a unique suffix, which is why tmpl is a writable
    // array. root_ must be set before site() is called, since site() is derived from it.
    root_ = mkdtemp(tmpl);
    const fs::path s = site();
    // The template shows in the page text what the tests look for: who is logged in, the content,
    // each derived style and a value inside a script. {{note}} stands without quotes, so any
    // quotes in the answer come from the rendering.
    Write(root_ / "tmpl/default.tmpl",
          "<!DOCTYPE html><title>{{title}}</title>"
          "{{#username}}<p id=\"who\">{{username}} admin={{isadmin}}</p>{{/username}}"
          "{{^username}}<p id=\"who\">nobody</p>{{/username}}"
          "<main>{{content}}</main>"
          "{{#styles}}<style>{{.}}</style>{{/styles}}"
          "<script>var note = {{note}};</script>");
    Write(root_ / "tmpl/alt.tmpl", "<p>alt</p>{{content}}");
    // Settings for the whole site directory. They give index.content the title "Site", while
    // page.content.toml overrides it with "Page". The note tries to close the script element, and
    // the list mixes a string with a number to exercise both kinds of entry.
    Write(s / "_.toml",
          "[Data]\ntitle = \"Site\"\nnote = \"</script><b>\"\n"
          "css_styles = [\"p{color:red}\", 3]\n");
    Write(s / "index.content", "<h1>home</h1>");
    Write(s / "page.content", "<h1>page</h1>");
    Write(s / "page.content.toml", "Template = \"\"\n[Data]\ntitle = \"Page\"\n");
    // The upper-case TEMPLATE key in the next file must work like Template: /upper.html is
    // expected to come out through alt.tmpl.
    Write(s / "upper.content", "<h1>upper</h1>");
    Write(s / "upper.content.toml", "TEMPLATE = \"alt.tmpl\"\n");
    Write(s / "plain.html", "<p>plain</p>");
    Write(s / "bad.content", "<p>bad</p>");
    // An unclosed array, so the settings of this page cannot be parsed and /bad.html must end in
    // the error page.
    Write(s / "bad.content.toml", "Template = [\n");
    Write(s / "notemplate.content", "x");
    Write(s / "notemplate.content.toml", "Template = \"missing.tmpl\"\n");
    Write(s / "error.content", "<p>error page</p>");
    Write(s / "sub/index.html", "<p>sub index</p>");
    // Gives sub/page.content the alt template although that page has no settings file of its own.
    Write(s / "sub/_.toml", "Template = \"alt.tmpl\"\n");
    Write(s / "sub/page.content", "<p>sub page</p>");
    Write(s / "_private/x.png", "png");
    // The counterpart of _private/x.png: a leading underscore hides a directory, but a file with
    // such a name is still served.
    Write(s / "_hidden.png", "hidden png");
    Write(s / ".git/config", "secret");
    Write(s / "notes.txt", "text");
    // Ten different digits, each equal to its own offset, so a range answer shows directly which
    // bytes were sent.
    Write(s / "img.png", "0123456789");
    Write(root_ / "outside/secret.png", "outside");
    Write(root_ / "outside/secret.content", "<p>outside</p>");
    // The link targets exist and can be read, so a 404 for them comes from the link leaving the
    // site and not from a missing file. Each target's text holds "outside", which
    // PathsPagesAndFiles searches for in every answer.
    fs::create_symlink(root_ / "outside/secret.png", s / "link.png");
    fs::create_symlink(root_ / "outside/secret.content", s / "linked.content");
    fs::create_symlink(root_ / "outside", s / "out");
  }
  ~SiteFiles() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // remove_all deletes symbolic links themselves and does not follow them.
    fs::remove_all(root_, ec);
  }
  fs::path site() const { return root_ / "site"; }
  fs::path root() const { return root_; }

  // The order matters to callers: TemplatesThatDoNotLoadStopTheStart replaces the template setting
  // by its index. The error page is named error.html although only error.content exists, so it is
  // itself a templated page. With error_page false the setting is passed with an empty value.
  std::vector<std::string> ServerArgs(bool error_page = true) const {
    return {"--unsafe",
            "--enable-user-api",
            "Http.EnableWebSite=true",
            "Http.SiteBase=" + site().string(),
            "Http.HTMLTemplate=" + (root_ / "tmpl/*.tmpl").string(),
            "Http.HttpPageError=" + (error_page ? (site() / "error.html").string() : "")};
  }

 private:
  fs::path root_;
};

class Site : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The files must exist before the server starts, because their paths go into its arguments.
    // Teardown runs in reverse, so the directory outlives the server that reads it.
    files_ = std::make_unique<SiteFiles>();
    server_ = std::make_unique<ServerProcess>(files_->ServerArgs());
  }
  static void TearDownTestSuite() {
    server_.reset();
    files_.reset();
  }
  static HttpResponse Get(const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    return server_->Send({"GET", target, std::move(headers), ""});
  }
  // Returns the part of Set-Cookie before the first semicolon, ready to send back as a Cookie
  // header: "a=b; Path=/" gives "a=b". Any status other than 200 gives an empty string, which
  // callers check before going on.
  static std::string LoginCookie(const std::string& user, const std::string& password) {
    HttpResponse r = server_->Send(
        {"POST", "/api/v1/login", {}, json{{"Username", user}, {"Password", password}}.dump()});
    std::string set = r.Header("Set-Cookie");
    return r.status == 200 ? set.substr(0, set.find(';')) : "";
  }

  // Static because googletest makes a new fixture object for each test. The tests therefore share
  // one server, and users created in one test remain for those that run later.
  static std::unique_ptr<SiteFiles> files_;
  static std::unique_ptr<ServerProcess> server_;
};
std::unique_ptr<SiteFiles> Site::files_;
std::unique_ptr<ServerProcess> Site::server_;

constexpr const char* kErrorPage = "<p>error page</p>";

TEST_F(Site, PathsPagesAndFiles) {
  // body: a text the answer holds; "" means a bare answer with an empty body.
  struct Case {
    const char* target;
    int status;
    const char* body;
    // The exact Content-Type expected, or null where the case does not check it. Templated pages
    // carry a charset and plain .html files do not.
    const char* type;
  };
  const Case cases[] = {
      {"/", 200, "<main><h1>home</h1></main>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/sub/", 200, "<p>sub index</p>", "text/html"},
      {"/plain.html", 200, "<p>plain</p>", "text/html"},
      {"/page.html", 200, "<title>Page</title>", nullptr},  // empty Template keeps default.tmpl
      {"/upper.html", 200, "<p>alt</p><h1>upper</h1>", nullptr},
      {"/sub/page.html", 200, "<p>alt</p><p>sub page</p>", nullptr},  // directory-wide template
      {"/img.png", 200, "0123456789", "image/png"},
      {"/_hidden.png", 200, "hidden png", "image/png"},
      // Sources of templated pages and failing pages: the error page, with 404.
      {"/index.content", 404, kErrorPage, nullptr},
      {"/_.toml", 404, kErrorPage, nullptr},
      {"/page.content.toml", 404, kErrorPage, nullptr},
      {"/missing.png", 404, kErrorPage, nullptr},
      {"/missing.html", 404, kErrorPage, nullptr},
      {"/bad.html", 404, kErrorPage, nullptr},
      {"/notemplate.html", 404, kErrorPage, nullptr},
      {"/sub", 404, "", nullptr},  // a directory without the slash has no servable type
      // Not servable, or not acceptable as a path: a bare 404.
      {"/notes.txt", 404, "", nullptr},
      {"/_private/x.png", 404, "", nullptr},
      {"/.git/config", 404, "", nullptr},
      {"/.hidden.png", 404, "", nullptr},
      {"//img.png", 404, "", nullptr},
      {"/sub//page.html", 404, "", nullptr},
      {"/sub/../img.png", 404, "", nullptr},
      {"/sub/%2e%2e/img.png", 404, "", nullptr},
      {"/%2e%2e%2fetc%2fpasswd", 404, "", nullptr},
      {"/..%5c..%5cetc%5cpasswd", 404, "", nullptr},
      {"/img.png%00.html", 404, "", nullptr},
      {"/sub%5cpage.html", 404, "", nullptr},
      {"/link.png", 404, "", nullptr},     // a link out of the site
      {"/linked.html", 404, "", nullptr},  // a page whose source links out
      {"/out/secret.png", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    // An empty expectation needs an exact comparison, since HasSubstr("") would match any body.
    if (*c.body == '\0') {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_THAT(r.body, HasSubstr(c.body));
    }
    if (c.type != nullptr) {
      EXPECT_EQ(r.Header("Content-Type"), c.type);
    }
    // Checked for every case, so error answers must carry the policy as well as pages and files.
    EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'self' 'unsafe-inline'");
    EXPECT_THAT(r.body, Not(HasSubstr("outside")));
  }
}

TEST_F(Site, OtherMethodsAreNotAllowedButApiRoutesStillWork) {
  for (const char* method : {"HEAD", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(server_->Send({method, "/index.html", {}, ""}).status, 405);
  }
  // With the web site switched on, a known API route must still reach its own handler.
  EXPECT_EQ(Get("/api/v1/version").status, 200);
  // An unknown API path is a site path like any other.
  EXPECT_EQ(Get("/api/v1/no-such-route").status, 404);
}

TEST_F(Site, TrustedEntriesAndEscaping) {
  HttpResponse r = Get("/");
  ASSERT_EQ(r.status, 200);
  // A css_ list yields one derived list: texts as trusted style sheets, others as empty text.
  EXPECT_THAT(r.body, HasSubstr("<style>p{color:red}</style><style></style><script>"));
  // A plain text in a script cannot end it.
  EXPECT_THAT(r.body, Not(HasSubstr("</script><b>")));
  // Only the opening quote is checked: the value must arrive as a string literal, while the exact
  // form of its escapes is left open.
  EXPECT_THAT(r.body, HasSubstr("var note = \""));
}

TEST_F(Site, LoggedInUserAndDisabledUser) {
  EXPECT_THAT(Get("/").body, HasSubstr("<p id=\"who\">nobody</p>"));
  const std::string admin = LoginCookie("admin", AdminPassword());
  ASSERT_FALSE(admin.empty());
  EXPECT_THAT(Get("/", {{"Cookie", admin}}).body, HasSubstr("<p id=\"who\">admin admin=true</p>"));
  // A session code the server does not know is no error; the page is rendered as for a visitor
  // without a cookie.
  EXPECT_THAT(Get("/", {{"Cookie", "zelvik-orvane-session=not-a-code"}}).body, HasSubstr("nobody"));

  // A user whose name would be markup is shown as text.
  const std::string name = "<i>eve</i>";
  HttpResponse made = server_->Send({"POST",
                                     "/api/v1/user/create",
                                     {{"Cookie", admin}},
                                     json{{"Userid", name},
                                          {"Email", "eve@example.org"},
                                          {"Password", "eve pw"},
                                          {"Permissions", {"login", "use-api"}}}
                                         .dump()});
  ASSERT_EQ(made.status, 200);
  const std::string eve = LoginCookie(name, "eve pw");
  ASSERT_FALSE(eve.empty());
  EXPECT_THAT(Get("/", {{"Cookie", eve}}).body,
              HasSubstr("<p id=\"who\">&lt;i&gt;eve&lt;/i&gt; admin=false</p>"));

  // Disabled: the session names nobody.
  HttpResponse off = server_->Send({"POST",
                                    "/api/v1/user/update",
                                    {{"Cookie", admin}},
                                    json{{"Userid", name}, {"Enable", false}}.dump()});
  ASSERT_EQ(off.status, 200);
  // The same cookie worked a moment ago, so the server has to look at the user's present state on
  // each request and not only at login.
  EXPECT_THAT(Get("/", {{"Cookie", eve}}).body, HasSubstr("<p id=\"who\">nobody</p>"));
}

TEST_F(Site, StaticFilesAnswerConditionalAndRangeRequests) {
  HttpResponse whole = Get("/img.png");
  ASSERT_EQ(whole.status, 200);
  // Both validators are taken from a live answer, so the cases below depend neither on how the tag
  // is formed nor on when the file was written.
  const std::string etag = whole.Header("ETag");
  const std::string modified = whole.Header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    // The expected Content-Range. Both ends are inclusive and the total follows the slash: bytes
    // 2-4 of ten give "234" and "bytes 2-4/10". The last valid offset is 9, so a range from 10
    // gets 416 with only the total. Empty where no range is reported.
    std::string range;
  };
  const Case cases[] = {
      {"etag matches", {{"If-None-Match", etag}}, 304, "", ""},
      {"etag differs", {{"If-None-Match", "\"other\""}}, 200, "0123456789", ""},
      {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since",
       {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "0123456789",
       ""},
      {"range", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"suffix range", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"range past the end", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {"range with a stale validator",
       {{"Range", "bytes=2-4"}, {"If-Range", "\"old\""}},
       200,
       "0123456789",
       ""},
      {"range with a current validator",
       {{"Range", "bytes=2-4"}, {"If-Range", etag}},
       206,
       "234",
       "bytes 2-4/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse r = Get("/img.png", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Range"), c.range);
  }
}

TEST(SiteSettings, WithoutAnErrorPageEveryErrorIsABare404) {
  SiteFiles files;
  ServerProcess server(files.ServerArgs(/*error_page=*/false));
  // The same four paths give the error page in PathsPagesAndFiles, so the missing setting alone
  // accounts for the empty bodies.
  for (const char* target : {"/missing.html", "/index.content", "/bad.html", "/missing.png"}) {
    HttpResponse r = server.Send({"GET", target, {}, ""});
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
  }
}

TEST(SiteSettings, AWebSiteIsOffByDefault) {
  SiteFiles files;
  ServerProcess server({"Http.SiteBase=" + files.site().string()});
  HttpResponse r = server.Send({"GET", "/", {}, ""});
  EXPECT_EQ(r.status, 404);
  // The site has an index page, yet it is not served. This text also differs from the empty body
  // of the site's own bare 404, which shows that the site did not answer.
  EXPECT_EQ(r.body, "404 page not found");
}

TEST(SiteSettings, TemplatesThatDoNotLoadStopTheStart) {
  SiteFiles files;
  // Kept apart from tmpl/, so the usual pattern does not pick it up. The unclosed section opens on
  // the second line, hence the ":2" expected in the message.
  Write(files.root() / "broken/default.tmpl", "<p>\n{{#open}}never closed\n");
  struct Case {
    std::string templates;
    std::string message;
  };
  const Case cases[] = {
      {(files.root() / "broken/default.tmpl").string(), "default.tmpl:2"},
      {(files.root() / "none/*.tmpl").string(), "no template file matches"},
      {(files.root() / "none/default.tmpl").string(), "default.tmpl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templates);
    std::vector<std::string> args = files.ServerArgs();
    // Index 4 is the Http.HTMLTemplate entry of ServerArgs; keep the two in step when arguments
    // are added or moved.
    args[4] = "Http.HTMLTemplate=" + c.templates;
    try {
      ServerProcess server(args);
      // Reached only if the constructor did not throw. The failure is recorded without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "the server started";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("Failed to load HTML templates: "));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace orvane::e2e
