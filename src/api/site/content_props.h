// The properties of a templated page P.content: which template renders it and the data handed
// to that template, read from the TOML property files "_.toml" (shared by the pages of one
// directory) and "P.content.toml" (the page's own).
//
// A property file has two optional entries, `Template` (a string) and `Data` (a table); the
// names are also accepted all in lower case or all in upper case. After loading, every Data
// entry named "js_x", "css_x" or "html_x" also yields "x" as trusted JavaScript, CSS or HTML.
#pragma once

#include <functional>
#include <string>

#include "http/template.h"
#include "utils/result.h"

namespace orvane::api::site {

struct ContentProps {
  std::string Template = "default.tmpl";
  http::TemplateValue::Map Data;

  // Reads the property files of the content file at content_path (missing ones are no error),
  // then finalizes. A file that is not TOML, or whose entries have the wrong type, fails with
  // a text naming it. readable, when set, must accept a property file before it is read
  // (a file it refuses fails the load).
  Result<void> load(const std::string& content_path,
                    const std::function<bool(const std::string&)>& readable = {});
  // Adds the unprefixed trusted entries of "js_", "css_" and "html_" entries.
  void finalize();
};

}  // namespace orvane::api::site
