/*
 * Maps a request path to a file below the site directory and answers with that file, with a page
 * rendered from a fragment, or with an error page. Serve checks the path's text with sanitizePath,
 * then sorts by extension: pages go to ServeHtml, other files to the file sender. Inside adds a
 * second check on the resolved path, since a symbolic link can leave the site under a harmless
 * name. ServeHtml reports failure without having rendered an answer, and the two error kinds tell
 * Serve which failures must not end in the error page.
 */
#include "api/site/site.h"

#include <glob.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/auth.h"
#include "api/site/content_props.h"
#include "http/static_files.h"
#include "logging/serverlog.h"

namespace orvane::api::site {

namespace fs = std::filesystem;

namespace {

// A page or one of its sources lies outside the site: answered with a bare 404, like any path
// that may not be served, never with the error page.
const ErrorKind kOutsideSite{"outside the site directory"};
// The visitor's session could not be looked up (the text says why): answered 500 by
// AnswerUnreadableAccounts, since the page would claim that nobody is logged in.
const ErrorKind kSessionUnreadable{"the session cannot be read"};

}  // namespace

// "/docs/a.html" comes back unchanged, while "/docs/" becomes "docs/index.html" without the
// leading slash; Serve evens this out with relative_path. "/docs/../a" is refused because ".."
// begins with a dot.
std::optional<std::string> sanitizePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Backslashes are no separators here, but a name holding one has no business in a site.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = path.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // The last segment is the file name: it may be empty, which is how a path ending in "/" looks
    // here, and unlike a directory it may begin with "_".
    if (slash == std::string_view::npos) {
      if (!segment.empty() && segment.front() == '.') return std::nullopt;
      break;
    }
    if (segment.empty() || segment.front() == '.' || segment.front() == '_') return std::nullopt;
    rest.remove_prefix(slash + 1);
  }
  if (path.back() == '/') return std::string(path.substr(1)) + "index.html";
  return std::string(path);
}

// Names without wildcards are passed on unchecked, so a missing one is left to ParseFiles. Matches
// of a pattern are added in glob's sorted order, at the place the pattern has in the list.
Result<http::TemplateSet> LoadTemplates(const std::vector<std::string>& files) {
  std::vector<std::string> paths;
  for (const std::string& entry : files) {
    if (entry.find_first_of("*?[") == std::string::npos) {
      paths.push_back(entry);
      continue;
    }
    glob_t matches{};
    // GLOB_ERR makes an unreadable directory an error instead of a silently shorter list; no match
    // at all also gives a nonzero code.
    const int rc = ::glob(entry.c_str(), GLOB_ERR, nullptr, &matches);
    if (rc == 0) {
      for (size_t i = 0; i < matches.gl_pathc; ++i) paths.emplace_back(matches.gl_pathv[i]);
    }
    ::globfree(&matches);
    if (rc != 0) return Fail(entry + ": no template file matches");
  }
  return http::TemplateSet::ParseFiles(paths);
}

Site::Site(database::Connection& db, SiteOptions options, http::TemplateSet templates)
    : db_(db), options_(std::move(options)), templates_(std::move(templates)) {
  std::error_code ec;
  fs::path root = fs::canonical(options_.site_base, ec);
  // canonical fails when the directory does not exist; weakly_canonical then resolves as much of
  // the path as exists, so root_ is still absolute.
  root_ = ec ? fs::weakly_canonical(fs::absolute(options_.site_base)).string() : root.string();
}

bool Site::Inside(const std::string& path) const {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing and is refused
  // below instead of passing as a missing file.
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;  // a dangling link, or a loop
  const std::string text = real.string();
  // The slash test keeps out siblings that share the prefix: with root /srv/site, /srv/site2/a has
  // "2" at that position. The root itself is refused too, as nothing follows it.
  return text.size() > root_.size() && text.compare(0, root_.size(), root_) == 0 &&
         text[root_.size()] == '/';
}

void Site::Serve(http::Context& c) const {
  // Set before anything can answer, so that refusals and error pages carry the header as well.
  if (!options_.content_security_policy.empty()) {
    c.SetHeader(options_.content_security_report_only ? "Content-Security-Policy-Report-Only"
                                                      : "Content-Security-Policy",
                options_.content_security_policy);
  }
  if (c.req.Method() != "GET") {
    logging::Debugf("Not allowed: non-GET method for %s", c.req.Target());
    c.AbortWithStatus(405);
    return;
  }
  std::optional<std::string> relative = sanitizePath(c.req.Path());
  if (!relative) {
    c.AbortWithStatus(404);
    return;
  }
  // relative_path is needed because joining a path that begins with "/" would discard site_base.
  const std::string file = (fs::path(options_.site_base) / fs::path(*relative).relative_path())
                               .lexically_normal()
                               .string();
  logging::Debugf("Serve file: %s", file);

  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  // A dot counts only after the last slash: "/srv/a.b/readme" has no extension.
  const std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                              ? file.substr(dot)
                              : "";
  // Tested ahead of servable_types, so listing ".toml" there does not release the property files.
  if (ext == ".content" || ext == ".toml") {
    SendErrorPage(c);
    return;
  }
  // Pages branch off before the existence test below, because a missing P.html may still be
  // answered from P.content.
  if (ext == ".html") {
    if (auto r = serve_html_or_fail(c, 200, file); !r) {
      if (r.error().Is(kOutsideSite)) {
        c.AbortWithStatus(404);
      } else if (r.error().Is(kSessionUnreadable)) {
        AnswerUnreadableAccounts(c, "Site page " + file, r.error());
      } else {
        logging::Debugf("Serve page %s: %s", file, r.error());
        SendErrorPage(c);
      }
    }
    return;
  }
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    SendErrorPage(c);
    return;
  }
  if (!Inside(file) || !options_.servable_types.contains(ext)) {
    c.AbortWithStatus(404);
    return;
  }
  std::string type = http::MimeTypeByExtension(ext);
  if (type.empty()) type = "application/binary";
  if (auto r = http::SendFile(c, file, type); !r) {
    logging::Debugf("Serve file %s: %s", file, r.error());
    SendErrorPage(c);
  }
}

Result<void> Site::serve_html_or_fail(http::Context& c, int status,
                                      const std::string& html_path) const {
  return ServeHtml(c, status, html_path, PageUse::kRequested);
}

// Requires html_path to end in ".html", five characters that are swapped for ".content":
// "/s/a.html" leads to "/s/a.content". Only the length is checked, which keeps the subtraction
// from wrapping around.
Result<void> Site::ServeHtml(http::Context& c, int status, const std::string& html_path,
                             PageUse use) const {
  const bool confined = use == PageUse::kRequested;
  if (html_path.size() < 5) return Fail("Invalid filename");
  const std::string content_path = html_path.substr(0, html_path.size() - 5) + ".content";
  if (confined && (!Inside(html_path) || !Inside(content_path))) {
    return Fail(Error(kOutsideSite, html_path + ": outside the site directory"));
  }
  std::error_code ec;
  if (fs::exists(html_path, ec)) {
    logging::Debugf("Serve static file: %s", html_path);
    http::SendFileOptions send;
    // Without this the error page would not be tied to its 404. For a requested page that exists
    // as a file, status is not used and the sender chooses.
    if (!confined) send.fixed_status = status;
    return http::SendFile(c, html_path, "text/html", send);
  }
  std::ifstream content(content_path, std::ios::binary);
  if (!content) return Fail(content_path + ": cannot open");

  // Looked up only once a fragment is open, so plain pages are sent without touching the accounts.
  Result<std::optional<models::User>> user = SessionUser(c, db_, options_.session_cookie);
  if (!user) return Fail(Error(kSessionUnreadable, user.error().text()));
  ContentProps props;
  std::function<bool(const std::string&)> readable;
  // Property files can be links too, so load gets the same check; for the error page it stays
  // empty and nothing is refused.
  if (confined) readable = [this](const std::string& path) { return Inside(path); };
  if (auto r = props.load(content_path, readable); !r) return r;
  if (*user) {
    // Inserted after load, so that for a logged-in visitor these entries win over property data of
    // the same name.
    props.Data.insert_or_assign("username", http::TemplateValue((*user)->Username));
    props.Data.insert_or_assign("isadmin", http::TemplateValue((*user)->PermAdmin));
  }
  std::ostringstream text;
  text << content.rdbuf();
  // Tests the source stream because an empty fragment sets the fail bit on text, which is no
  // error: the page is then rendered with empty content.
  if (content.bad()) return Fail(content_path + ": cannot read");
  props.Data.insert_or_assign(
      "content", http::TemplateValue::Trusted(http::TemplateValue::Trust::kHtml, text.str()));

  // The whole page is rendered into a string before anything is sent, so a template error still
  // leaves the caller free to answer otherwise.
  Result<std::string> page = templates_.Render(props.Template, http::TemplateValue(props.Data));
  if (!page) return Fail(page.error());
  c.Data(status, "text/html; charset=utf-8", std::move(*page));
  return {};
}

// Calls ServeHtml directly and not Serve, so an error page that fails cannot ask for itself again;
// it ends in a bare 404.
void Site::SendErrorPage(http::Context& c) const {
  if (!options_.error_page.empty()) {
    auto r = ServeHtml(c, 404, options_.error_page, PageUse::kErrorPage);
    if (r) return;
    if (r.error().Is(kSessionUnreadable)) {
      AnswerUnreadableAccounts(c, "Error page " + options_.error_page, r.error());
      return;
    }
    logging::Debugf("Error page %s: %s", options_.error_page, r.error());
  }
  c.AbortWithStatus(404);
}

}  // namespace orvane::api::site
