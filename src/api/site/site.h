// The web site: static files, plain pages and templated pages from the site directory, served
// for every GET request that matches no API route.
//
//   P.html            a plain page, sent as it is
//   P.content         an HTML fragment rendered into a template when P.html does not exist,
//                     with the properties of "_.toml" and "P.content.toml" (content_props.h)
//   other files       sent when their extension is servable
//
// A directory or dot-file in the path that is hidden ("_x/", ".x") is never served, nor is a
// page source (.content, .toml), nor a file that a symbolic link places outside the site.
// Failures fall back to the error page, sent with status 404; a visitor's session that cannot
// be looked up is answered 500 instead (the page would claim that nobody is logged in).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/template.h"
#include "utils/result.h"

namespace orvane::database {
class Connection;
}

namespace orvane::api::site {

struct SiteOptions {
  std::string site_base;                 // the site directory
  std::string error_page;                // an .html path; empty: bare 404 answers
  std::set<std::string> servable_types;  // extensions with their dot: ".png"
  std::string session_cookie;            // the login session cookie's name
  std::string content_security_policy;   // empty: no header
  bool content_security_report_only = false;
};

// The path below the site directory for a request path, or nullopt when it may not be served:
// it must begin with "/", every directory must be non-empty and begin with neither "." nor
// "_", the file name must not begin with "."; a path ending in "/" names its "index.html".
// NUL and backslashes are refused too.
std::optional<std::string> sanitizePath(std::string_view path);

// Expands the template file list (entries may be glob patterns) and parses the set. A pattern
// that matches nothing is an error.
Result<http::TemplateSet> LoadTemplates(const std::vector<std::string>& files);

class Site {
 public:
  // Pages look up the visitor's login session in db, which must outlive the site.
  Site(database::Connection& db, SiteOptions options, http::TemplateSet templates);

  // The handler of every unrouted request.
  void Serve(http::Context& c) const;
  // Answers with the page at html_path: the file itself when it exists, else its .content
  // file rendered with status. Fails without answering, also when a file it would read lies
  // outside the site directory (checked here, once per page).
  Result<void> serve_html_or_fail(http::Context& c, int status, const std::string& html_path) const;

 private:
  // A requested page stays inside the site and goes through the file sender; the error page
  // (an operator's setting, which may lie anywhere) always answers 404 with the whole page.
  enum class PageUse { kRequested, kErrorPage };
  Result<void> ServeHtml(http::Context& c, int status, const std::string& html_path,
                         PageUse use) const;
  void SendErrorPage(http::Context& c) const;
  // Whether path, once symbolic links are resolved, lies inside the site directory (a path
  // that does not exist has nothing to leak and passes).
  bool Inside(const std::string& path) const;

  database::Connection& db_;
  SiteOptions options_;
  std::string root_;  // the site directory with its links resolved
  http::TemplateSet templates_;
};

}  // namespace orvane::api::site
