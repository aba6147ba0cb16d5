// Requests, the handler context, routing and cookies: everything above the connection loop.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/http.h"
#include "http/urltext.h"
#include "utils/fd.h"

namespace orvane::http {

const ErrorKind BodyTooLarge{"BodyTooLarge"};
const ErrorKind BodyReadFailed{"BodyReadFailed"};
const ErrorKind WriteFailed{"WriteFailed"};
const ErrorKind ServerClosed{"ServerClosed"};

namespace {

// Next still increments the index after an abort. Half the maximum leaves room for that without
// overflow, and IsAborted stays true because it tests for at least this value.
constexpr int64_t kAbortIndex = INT64_MAX / 2;

// A line break inside a value would end the header line and let the rest pass as another header.
// Each such character becomes a blank, so the length stays the same.
std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  }
  return out;
}

// A cookie name is an HTTP token.
bool CookieNameChar(unsigned char ch) {
  if (ch <= 0x20 || ch >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", ch) == nullptr;
}

// RFC 6265 cookie-octet, plus blank and comma, which browsers accept inside a value.
bool CookieValueChar(unsigned char ch) {
  return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != ';' && ch != '\\';
}

// A semicolon would begin a new attribute.
bool AttrChar(unsigned char ch) { return ch >= 0x20 && ch < 0x7f && ch != ';'; }

// Drops what is not allowed instead of failing: "a;b" becomes "ab". Taking the characters as
// unsigned puts bytes from 0x80 up above the ranges tested, so they are dropped too.
template <class Pred>
std::string Keep(std::string_view s, Pred ok) {
  std::string out;
  for (unsigned char ch : s) {
    if (ok(ch)) out += static_cast<char>(ch);
  }
  return out;
}

}  // namespace

// --- Request ---

std::string Request::Header(std::string_view name) const {
  // The first field of that name wins. A missing header and an empty one both give ""; HasHeader
  // tells them apart.
  for (const HeaderField& h : headers_) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

// Gives one entry per header line, in their stored order; a comma-separated list within a line is
// not split.
std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const HeaderField& h : headers_) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  std::vector<std::string> v = QueryValues(key);
  if (v.empty()) return std::nullopt;
  return v.front();
}

// Parses the query string anew on each call, and Query goes through here too, so keep the result
// when it is needed often.
std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : ParseQuery(raw_query_)) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    if (!EqualFold(h.name, "Cookie")) continue;
    for (const auto& [k, v] : ParseCookies(h.value)) {
      if (k == name) return v;
    }
  }
  return std::nullopt;
}

Result<size_t> Request::Read(void* buf, size_t n) {
  // Without a connection the body reads as empty: 0 is what ReadAll and CopyTo take for its end.
  if (ex_ == nullptr) return size_t{0};
  return ex_->ReadBody(buf, n);
}

Result<std::string> Request::ReadAll(uint64_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    Result<size_t> r = Read(buf, sizeof buf);
    if (!r) return Fail(r.error());
    if (*r == 0) return out;
    // Checked before appending, so the result never grows past the limit; a body of exactly limit
    // bytes is accepted. On failure the rest of the body is left unread.
    if (out.size() + *r > limit) return Fail(BodyTooLarge, "request body too large");
    out.append(buf, *r);
  }
}

// Sets no limit of its own. After a failure the bytes already written stay in fd, which remains
// open and the caller's to clean up.
Result<uint64_t> Request::CopyTo(int fd) {
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    Result<size_t> r = Read(buf.data(), buf.size());
    if (!r) return Fail(r.error());
    if (*r == 0) return total;
    if (auto w = utils::WriteAll(fd, {buf.data(), *r}); !w) return Fail(w.error());
    total += *r;
  }
}

// --- cookies ---

std::string CookieHeaderValue(const Cookie& c) {
  std::string v = Keep(c.name, CookieNameChar) + "=";
  std::string value = Keep(c.value, CookieValueChar);
  // Values with a blank or a comma are quoted, as browsers expect.
  if (value.find_first_of(" ,") != std::string::npos) {
    v += "\"" + value + "\"";
  } else {
    v += value;
  }
  if (!c.path.empty()) v += "; Path=" + Keep(c.path, AttrChar);
  if (!c.domain.empty()) v += "; Domain=" + Keep(c.domain, AttrChar);
  // Zero writes no Max-Age, which makes a session cookie; a negative value writes Max-Age=0, which
  // tells the browser to delete the cookie.
  if (c.max_age > 0) {
    v += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    v += "; Max-Age=0";
  }
  if (c.http_only) v += "; HttpOnly";
  if (c.secure) v += "; Secure";
  if (!c.same_site.empty()) v += "; SameSite=" + Keep(c.same_site, AttrChar);
  return v;
}

// --- Context ---

Context::Context(Request& request, detail::Exchange* ex) : req(request), ex_(ex) {}

// Only the pointer to the chain is kept, so the chain must outlive the run. The index starts at -1
// because Next increments it before the first call.
void Context::Run(const HandlersChain* chain, std::string full_path) {
  chain_ = chain;
  full_path_ = std::move(full_path);
  index_ = -1;
  Next();
}

// Nested calls share one index, so no handler runs twice. In a chain A, B, C where A calls Next,
// the inner loop runs B and C and leaves the index at 3; back in the outer loop it becomes 4 and
// that loop ends as well.
void Context::Next() {
  if (chain_ == nullptr) return;
  ++index_;
  while (index_ < static_cast<int64_t>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// Only handlers not yet started are skipped; the current one runs on to its own return.
void Context::Abort() { index_ = kAbortIndex; }

// Response headers set earlier are kept; only the body is dropped.
void Context::AbortWithStatus(int status) {
  status_ = status;
  body_.clear();
  Abort();
}

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::Set(const std::string& key, std::any value) { values_[key] = std::move(value); }

const std::any* Context::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// Removes all fields of that name first, so exactly one is left. After the commit both steps
// silently do nothing.
void Context::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  AddHeader(name, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  if (committed_) return;
  resp_headers_.push_back({CleanHeaderValue(name), CleanHeaderValue(value)});
}

void Context::DelHeader(std::string_view name) {
  if (committed_) return;
  std::erase_if(resp_headers_, [&](const HeaderField& h) { return EqualFold(h.name, name); });
}

std::string Context::ResponseHeader(std::string_view name) const {
  for (const HeaderField& h : resp_headers_) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

void Context::String(int status, std::string body) {
  Data(status, "text/plain; charset=utf-8", std::move(body));
}

// Does not end the chain: a later handler still runs and may replace the status, type and body.
void Context::Data(int status, std::string_view content_type, std::string body) {
  status_ = status;
  SetHeader("Content-Type", content_type);
  body_ = std::move(body);
}

bool Context::ClientGone() const { return ex_ != nullptr && ex_->ClientGone(); }

Result<void> ResponseWriter::Write(const void* data, size_t n) {
  // Set before the connection is checked, so a failed write leaves the mark too.
  c_->streamed_ = true;
  if (c_->ex_ == nullptr) return Fail(WriteFailed, "no connection");
  return c_->ex_->WriteStreamed(data, n);
}

Result<void> ResponseWriter::Flush() {
  c_->streamed_ = true;
  if (c_->ex_ == nullptr) return Fail(WriteFailed, "no connection");
  return c_->ex_->FlushStreamed();
}

// --- routing ---

namespace {
// Puts one slash at the seam: "/api/" and "users" give "/api/users", as do "/api" and "/users". A
// trailing slash of rel is kept, so "/api" and "/" give "/api/"; two empty parts give "/".
std::string JoinPath(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}
}  // namespace

RouteGroup& RouteGroup::Use(Handler h) {
  middleware_.push_back(std::move(h));
  return *this;
}

RouteGroup RouteGroup::Group(std::string_view prefix, HandlersChain middleware) const {
  // The group gets a copy of the middleware as it is now; a later Use on the parent does not reach
  // it.
  HandlersChain mw = middleware_;
  for (Handler& h : middleware) mw.push_back(std::move(h));
  return RouteGroup(router_, JoinPath(prefix_, prefix), std::move(mw));
}

void RouteGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers,
                        RouteOptions opts) {
  // The chain is fixed here, so Use has to come before the routes it should cover.
  HandlersChain chain = middleware_;
  for (Handler& h : handlers) chain.push_back(std::move(h));
  router_->Add(method, JoinPath(prefix_, path), std::move(chain), opts);
}

void Router::Add(std::string_view method, std::string path, HandlersChain chain,
                 RouteOptions opts) {
  std::string key = std::string(method) + " " + path;
  // A second route with the same method and path replaces the first.
  routes_[key] = Route{std::move(path), std::move(chain), opts};
}

// An exact lookup: the path must equal the registered pattern character for character, a trailing
// slash included.
const Route* Router::Find(std::string_view method, std::string_view path) const {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(routes_.size());
  for (const auto& [key, route] : routes_) {
    out.emplace_back(key.substr(0, key.find(' ')), route.pattern);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Copies the router's middleware, so it has to run after the last Use; requests that match no
// route then pass through that middleware too. Calling it again rebuilds the chain from the start.
void Router::Seal() {
  no_route_chain_ = middleware_;
  if (no_route_) {
    no_route_chain_.push_back(no_route_);
  } else {
    no_route_chain_.push_back([](Context& c) { c.String(404, "404 page not found"); });
  }
}

// Text other than these four, empty text included, gives kDefault and no error.
TlsVersion ParseTlsVersion(std::string_view text) {
  if (text == "1.0") return TlsVersion::k1_0;
  if (text == "1.1") return TlsVersion::k1_1;
  if (text == "1.2") return TlsVersion::k1_2;
  if (text == "1.3") return TlsVersion::k1_3;
  return TlsVersion::kDefault;
}

}  // namespace orvane::http
