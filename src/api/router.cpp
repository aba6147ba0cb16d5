/*
 * Turns the settings into a set of HTTP routes and runs the server until something stops it.
 * SetupRouter makes a Router and has it build its middleware, site and route groups; a piece that
 * cannot be made fails the whole setup. Run then listens, starts a watcher thread and serves. The
 * watcher, the stop signals and the shutdown route meet in one StopRendezvous, whose mutex guards
 * the state they share. BlockStopSignals belongs before the first other thread starts, because the
 * watcher collects the stop signals with sigwait.
 */
#include "api/router.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/auth.h"
#include "api/context.h"
#include "api/metrics/metrics.h"
#include "api/site/site.h"
#include "api/v1/action/solver.h"
#include "api/v1/middleware/middleware.h"
#include "api/v1/view/admin.h"
#include "api/v1/view/data.h"
#include "api/v1/view/jobs.h"
#include "api/v1/view/views.h"
#include "cluster/node.h"
#include "cluster/relay.h"
#include "database/crypto.h"
#include "http/middleware.h"
#include "logging/serverlog.h"
#include "utils/fd.h"
#include "utils/mutex.h"

namespace orvane::api {

// Run gives this kind to a failed Listen only; a certificate file that cannot be found gives an
// error without it, so a caller can tell the two apart.
const ErrorKind ListenFailed{"ListenFailed"};

namespace {

// Atomic because SetAccessLogOutput may swap the descriptor while request threads are writing
// lines.
std::atomic<int> g_access_log_fd{STDOUT_FILENO};

void WriteAccessLine(std::string_view line) {
  std::string text(line);
  // The newline joins the text before the write, so that line and ending go out in one WriteAll
  // call rather than two that other threads could come between.
  if (text.empty() || text.back() != '\n') text += '\n';
  // A failing access log has nowhere to report to.
  (void)utils::WriteAll(g_access_log_fd.load(), text);
}

// The meeting point of the shutdown route, the stop signals and the watcher thread. A stop
// request is handed over only when the watcher takes it; a request after the first is refused.
class StopRendezvous {
 public:
  // The shutdown route: true once the watcher has taken the request; false when the server
  // is already stopping (or no watcher runs).
  bool Request() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    // Without a watcher nobody would clear pending_, and the wait below would not end; hence the
    // refusal before anything is set.
    if (stopping_ || !watching_) return false;
    pending_ = true;
    // Sent under the lock while watching_ is true, so watcher_ still names a living thread. The
    // signal goes to that thread alone, which has SIGUSR1 blocked and takes it in sigwait.
    pthread_kill(watcher_, SIGUSR1);
    while (pending_ && !stopping_) cv_.Wait();
    // The wait also ends when SIGINT or SIGTERM was taken first. The watcher then clears pending_
    // and sets stopping_, but leaves taken_by_route_ false, so this request is answered as refused
    // although the server does stop.
    return !pending_ && stopping_ && taken_by_route_;
  }

  // The watcher thread: waits for a stop signal or a request, then stops the task manager's
  // queue (so that requests waiting for queued jobs end) and the server, once.
  void Watch(http::Server& server, taskman::TaskManager& tm) EXCLUDES(mu_) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    // Must come before watching_ is set. Once that flag is visible another thread may send
    // SIGUSR1, and its default action on a thread that does not block it ends the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
      MutexLock lock(&mu_);
      watcher_ = pthread_self();
      watching_ = true;
      cv_.SignalAll();
    }
    while (true) {
      int sig = 0;
      // sigwait reports a failure by its return value and leaves sig unset, so the loop just waits
      // again.
      if (sigwait(&set, &sig) != 0) continue;
      MutexLock lock(&mu_);
      // Quit also wakes the thread with SIGUSR1, so quit_ is looked at before the signal is read
      // as a request. Leaving here keeps stopping_ false, and the code after the loop then shuts
      // nothing down.
      if (quit_) break;
      // SIGUSR1 counts only together with pending_; one sent from outside the process, with no
      // request waiting, is dropped.
      if (sig == SIGUSR1 && !pending_) continue;
      // Written with the two flags below under one lock, so a woken Request sees them together.
      // After SIGTERM, for example, it finds pending_ false, stopping_ true and taken_by_route_
      // false.
      taken_by_route_ = sig == SIGUSR1;
      pending_ = false;
      stopping_ = true;
      cv_.SignalAll();
      break;
    }
    bool stop;
    {
      MutexLock lock(&mu_);
      stop = stopping_;
      // From here on the thread may end, and pthread_kill on an ended thread is undefined. Request
      // and Quit test this flag under the same lock before they signal.
      watching_ = false;
    }
    if (!stop) return;
    // Both calls run with mu_ released, so the shutdown route's thread can wake, take the lock and
    // answer while the shutdown goes on.
    tm.BeginShutdown();
    server.Shutdown();
  }

  // Waits until the watcher is ready to receive requests.
  void AwaitWatcher() EXCLUDES(mu_) {
    // Run waits here before it serves. Otherwise an early shutdown request would be refused, and
    // an early Quit would find watching_ false, send no signal and leave the watcher in sigwait
    // for good.
    MutexLock lock(&mu_);
    while (!watching_ && !quit_) cv_.Wait();
  }

  // Ends a watcher that has not acted (serving ended some other way).
  void Quit() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    // Set before the signal and under the lock, so the watcher, once it has the lock, finds the
    // reason it was woken. When it has already acted, watching_ is false and no signal is sent.
    quit_ = true;
    if (watching_) pthread_kill(watcher_, SIGUSR1);
    cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  // Meaningful only while watching_ is true.
  pthread_t watcher_ GUARDED_BY(mu_){};
  bool watching_ GUARDED_BY(mu_) = false;
  bool pending_ GUARDED_BY(mu_) = false;
  // Goes from false to true once and is not reset, so one StopRendezvous serves for one stop.
  bool stopping_ GUARDED_BY(mu_) = false;
  bool taken_by_route_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
};

// The shutdown route: the body must be the shutdown key exactly (at most 64 bytes).
http::Handler ShutdownHandler(std::string key, StopRendezvous* stop) {
  return [key = std::move(key), stop](http::Context& c) {
    // One byte more than a key may have, to tell a longer body apart.
    constexpr size_t kMaxKey = 64;
    std::string body;
    char buf[kMaxKey + 1];
    // A body may arrive in pieces, so reading goes on until the end or until 65 bytes are held.
    // With a 64-byte key the loop runs once more and asks for one byte: none means the length
    // fits, one more makes 65 and is refused below.
    while (body.size() <= kMaxKey) {
      auto n = c.req.Read(buf, kMaxKey + 1 - body.size());
      if (!n) {
        c.AbortWithStatus(401);
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    // An empty key turns the route off; without that test an empty body would match it. The
    // comparison takes constant time, so that the answer's delay does not tell how many leading
    // bytes were right.
    if (key.empty() || body.size() > kMaxKey || !database::ConstantTimeEqual(body, key)) {
      c.AbortWithStatus(401);
      return;
    }
    // Request blocks until the watcher has decided, so 200 means the stop was really taken. 503
    // stands for a server that is already stopping or has no watcher.
    c.Status(stop->Request() ? 200 : 503);
  };
}

// Process statistics for the profiling routes.
void ProcessStatus(http::Context& c) {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  c.String(200, text.str());
}

// A middleware chain followed by its handler.
http::HandlersChain then(http::HandlersChain chain, http::Handler handler) {
  // The chain is taken by value, so one prefix such as user or admin can be extended for many
  // routes without growing itself.
  chain.push_back(std::move(handler));
  return chain;
}

// Who a request acts for, shared by the route groups. One log-in handler serves every log-in
// route, so that its throttle counts the failed attempts of all of them together.
struct Access {
  http::Handler auth;       // the caller's account, else 401 (everyone is anonymous without users)
  http::Handler submitter;  // as auth, or the anonymous user when anonymous submissions are on
  http::Handler login;
  http::Handler logout;

  http::HandlersChain User() const { return {auth, APIVerify}; }
  // The order matters: auth settles who the caller is before the two checks that follow judge that
  // account.
  http::HandlersChain Admin() const { return {auth, middleware::VerifyAdmin, APIVerify}; }
};

// Handlers keep pointers into this object (this, &stop_, the site), so it must stay at one address
// and outlive the serving; SetupRouter therefore makes it on the heap.
class Router : public DefaultRouter {
 public:
  Router(const configuration::HttpSettings& config, RouterOptions options, database::Connection& db,
         taskman::TaskManager& tm, std::string shutdown_key)
      : config_(config),
        options_(std::move(options)),
        db_(db),
        tm_(tm),
        shutdown_key_(std::move(shutdown_key)) {}

  http::Router& Engine() override { return engine_; }
  Result<void> Run(bool useTLS) override;
  Result<void> Build();

 private:
  void AddDebugRoutes();
  Result<void> UseMiddleware();
  Result<void> AddSite();
  Result<Access> MakeAccess() const;
  void AddSolverRoutes(http::RouteGroup& g, const Access& access);
  void AddAccountRoutes(http::RouteGroup& g, const Access& access);
  void AddUserApi(http::RouteGroup& v1, const Access& access);
  void AddOldUserApi(http::RouteGroup& g, const Access& access);
  void AddServerRoutes(http::RouteGroup& api);
  void AddMetricsRoute();

  // The settings, the database and the task manager are held by reference, so the caller must keep
  // them alive longer than the router. The options are a copy.
  const configuration::HttpSettings& config_;
  const RouterOptions options_;
  database::Connection& db_;
  taskman::TaskManager& tm_;
  std::string shutdown_key_;
  http::Router engine_;
  std::unique_ptr<site::Site> site_;
  StopRendezvous stop_;
  // The server while Run serves, for the connection count of the metrics.
  std::atomic<const http::Server*> serving_{nullptr};
};

// The order counts: engine-wide middleware applies to the routes registered after it only, so
// the profiling routes go without it.
Result<void> Router::Build() {
  if (options_.profile) AddDebugRoutes();
  if (auto r = UseMiddleware(); !r) return r;
  if (config_.EnableWebSite) {
    if (auto r = AddSite(); !r) return r;
  }

  // Made once and handed to every group, so that the old and the new log-in routes share one
  // handler.
  const Result<Access> made = MakeAccess();
  if (!made) return Fail(made.error());
  const Access& access = *made;
  http::RouteGroup api = engine_.Group("/api");
  // The same solver routes appear under two prefixes: /api/submit when the old API is on, and
  // /api/v1/submit in either case.
  if (options_.enable_v0_api) AddSolverRoutes(api, access);
  http::RouteGroup v1 = api.Group("/v1");
  if (options_.enable_users) {
    AddUserApi(v1, access);
    if (options_.enable_v0_api) {
      http::RouteGroup users_api = engine_.Group("/users/api");
      AddOldUserApi(users_api, access);
    }
  }
  AddSolverRoutes(v1, access);
  AddServerRoutes(api);
  if (config_.EnableMetrics && options_.metrics) AddMetricsRoute();
  return {};
}

void Router::AddDebugRoutes() {
  engine_.GET("/debug/pprof/", {ProcessStatus});
  engine_.GET("/debug/pprof/status", {ProcessStatus});
}

Result<void> Router::UseMiddleware() {
  // Middleware wraps what is registered after it. Counting and logging stand outside Recovery, so
  // they see the 500 a thrown failure became and not the exception.
  if (options_.metrics) engine_.Use(CountRequests(*options_.metrics));
  if (options_.verbose) engine_.Use(http::AccessLog(WriteAccessLine));
  http::RecoveryOptions recovery;
  if (options_.debug) {
    recovery.on_failure = [](http::Context&, std::string_view what) {
      logging::Errorf("Recovered Panic: %v", what);
      logging::Errorf("Trace: %v", "(no stack trace available)");
    };
  }
  engine_.Use(http::Recovery(recovery));
  if (options_.relay) engine_.Use(cluster::AcceptNodeCalls(options_.relay->options().secret));
  // Browsers ignore this header over plain HTTP, so it is sent with TLS only. One hour gives
  // "max-age=3600"; a zero or negative setting leaves the header out.
  if (config_.UseTLS && config_.StrictTransportSecurity.count() > 0) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(config_.StrictTransportSecurity);
    const std::string sts = "max-age=" + std::to_string(seconds.count());
    engine_.Use([sts](http::Context& c) { c.SetHeader("Strict-Transport-Security", sts); });
  }

  // On the engine, not the groups: preflight requests match no route.
  http::SameOriginOptions origins;
  origins.tls = config_.UseTLS;
  origins.cors.allow_all_origins = config_.AccessControlAllowOriginAll;
  origins.cors.allow_origins = config_.AccessControlAllowOriginList;
  origins.cors.allow_methods = {"PUT", "POST", "GET"};
  origins.cors.allow_headers = {"Origin",
                                "Content-Type",
                                "X-Zelvik-Token",
                                "X-Zelvik-Job-State",
                                "X-Zelvik-Access-Token",
                                "X-Zelvik-Callback",
                                "X-Zelvik-Stream",
                                "X-Zelvik-Warning-Callback"};
  origins.cors.expose_headers = {
      "Content-Type",          "X-Zelvik-Token",     "X-Zelvik-Job-State",
      "X-Zelvik-Process-Time", "X-Zelvik-Job-Token", "X-Zelvik-Trm-Code",
      "X-Zelvik-Res-Code",     "X-Zelvik-Check",     "Retry-After"};
  origins.cors.max_age = std::chrono::hours(12);
  // Checked before origins is moved into the middleware, and returned as an error, so a bad origin
  // list stops the setup instead of failing at the first request.
  if (auto r = http::ValidateCorsOptions(origins.cors); !r)
    return Fail("Http.AccessControlAllowOrigin: " + r.error().text());
  // The site's pages lie outside these prefixes. The list below holds full paths, so a new GET
  // form that changes something must be added to it by hand when its route is registered.
  origins.prefixes = {"/api/", "/users/api/"};
  // The GET routes that change something: logging out and the old group's query forms.
  origins.state_changing_gets = {"/api/v1/logout",          "/users/api/logout",
                                 "/users/api/user/create",  "/users/api/user/update",
                                 "/users/api/user/delete",  "/users/api/token/create",
                                 "/users/api/token/delete", "/users/api/token/invalidate",
                                 "/users/api/jobs/stop",    "/users/api/jobs/delete"};
  engine_.Use(http::SameOriginWrites(std::move(origins)));
  return {};
}

Result<void> Router::AddSite() {
  Result<http::TemplateSet> templates = site::LoadTemplates(config_.HTMLTemplate);
  if (!templates) return Fail("Failed to load HTML templates: " + templates.error().text());
  site::SiteOptions options;
  options.site_base = config_.SiteBase;
  options.error_page = config_.HttpPageError;
  options.servable_types = config_.ServableFileTypeMap;
  options.session_cookie = config_.SessionCookieName;
  options.content_security_policy = config_.ContentSecurityPolicy;
  options.content_security_report_only = config_.ContentSecurityReportOnly;
  site_ = std::make_unique<site::Site>(db_, std::move(options), std::move(*templates));
  // The handler borrows the site, which site_ owns for as long as the router lives. It gets the
  // requests that match no route, so API paths registered later still win.
  engine_.NoRoute([site = site_.get()](http::Context& c) { site->Serve(c); });
  return {};
}

Result<Access> Router::MakeAccess() const {
  models::UserQueryAttributes anon_query;
  anon_query.Username = "<anon>";
  // The anonymous account must exist in the database even when users are turned on and anonymous
  // submissions are off; without it the setup fails.
  auto anonymous = models::FindUser(db_, anon_query);
  if (!anonymous) return Fail("Failed to find anonymous user");

  const std::string& cookie = config_.SessionCookieName;
  Access access;
  if (options_.enable_users) {
    // nullopt means there is no account to fall back on, so a caller without credentials gets 401.
    // The submitter variant passes the anonymous user instead, and only the submit routes use it.
    access.auth = AuthMiddleWare(db_, cookie, std::nullopt);
    access.submitter =
        options_.anonymous_submit ? AuthMiddleWare(db_, cookie, *anonymous) : access.auth;
  } else {
    // Without users both handlers let everyone act as the anonymous account. Build registers no
    // user management in that case, so the log-in and log-out handlers below stay without a route.
    access.auth = access.submitter = NoAuth(*anonymous);
  }
  access.login = Login(db_, cookie, config_.SessionCookieTimeout, options_.secure_cookie);
  access.logout = view::Logout(db_, cookie);
  return access;
}

// The solver routes, in the current and in the old group. Both check the submit right: the old
// group is no back door around it.
void Router::AddSolverRoutes(http::RouteGroup& g, const Access& access) {
  using namespace action;
  const http::HandlersChain submit = {access.submitter, VerifySubmit};
  http::RouteOptions upload;
  // Given to the submit routes only; the other routes keep the general limit of 1 << 20 bytes (1
  // MiB) set in Run.
  upload.body_limit = options_.upload_limit;
  g.GET("/version", {view::BasicVersion(options_.solver_versions)});
  for (const char* method : {"POST", "PUT"}) {
    g.Handle(method, "/submit", then(submit, Submit(tm_)), upload);
    g.Handle(method, "/submit+solve", then(submit, SubmitAndSolve(db_, tm_)), upload);
  }
  // The routes from here on are reached through a job, so job_auth stands where access.submitter
  // stood. Of these, only the two that start solving also ask whether the job's owner may submit;
  // reading results or breaking a job does not.
  const http::Handler job_auth = middleware::JobAuth(db_, options_.relay);
  const http::Handler owner_may_submit = middleware::OwnerMaySubmit(db_);
  g.GET("/solve", {job_auth, owner_may_submit, Solve(db_, tm_)});
  g.GET("/solve-background", {job_auth, owner_may_submit, SolveBackground(tm_)});
  g.GET("/solution", {job_auth, Solution(db_, tm_)});
  g.HEAD("/solution", {job_auth, SolutionHead(db_, tm_)});
  g.GET("/log", {job_auth, Log(tm_)});
  g.GET("/solverlog", {job_auth, Log(tm_)});
  g.GET("/break", {job_auth, Break(tm_)});
}

void Router::AddAccountRoutes(http::RouteGroup& g, const Access& access) {
  g.GET("/whoami", {access.auth, APIVerify, view::UserWhoAmIView});
  // The log-in handler takes the place of auth: it sets the user in the context from the posted
  // credentials, so the same view can answer as for /whoami.
  g.POST("/login", {access.login, APIVerify, view::UserWhoAmIView});
  g.GET("/logout", {access.auth, APIVerify, access.logout});
  g.GET("/stats", {access.auth, APIVerify, view::Stats(tm_, options_.relay)});
}

void Router::AddUserApi(http::RouteGroup& v1, const Access& access) {
  using namespace view;
  AddAccountRoutes(v1, access);
  // The user chain is for what accounts do with their own login, the admin chain for managing
  // accounts. A new route has to pick one of them, since the group itself carries no check.
  const http::HandlersChain user = access.User();
  const http::HandlersChain admin = access.Admin();
  const auto max_expiry = options_.access_token_max_expiry;
  v1.POST("/user/create", then(admin, CreateUser_JSON(db_)));
  v1.POST("/user/delete", then(admin, DeleteUser_JSON(db_)));
  v1.POST("/user/update", then(user, UpdateUser_JSON(db_)));
  v1.POST("/user/list", then(admin, ListUsers_JSON(db_)));
  v1.GET("/user/count", then(admin, CountUsers(db_)));
  v1.POST("/token/create", then(user, CreateToken_JSON(db_, max_expiry)));
  // Invalidate and delete are two names for one operation and share a handler.
  v1.POST("/token/invalidate", then(user, DeleteToken_JSON(db_)));
  v1.POST("/token/delete", then(user, DeleteToken_JSON(db_)));
  v1.POST("/token/count", then(user, CountToken_JSON(db_)));
  v1.POST("/token/list", then(user, ListToken_JSON(db_)));
  v1.POST("/job/count", then(user, JobsCount_JSON(db_)));
  v1.POST("/job/list", then(user, JobsList_JSON(db_)));
  v1.POST("/job/info", then(user, JobsInfo_JSON(db_)));
  v1.POST("/job/stop", then(user, JobsStop_JSON(db_, tm_, options_.relay)));
  v1.POST("/job/delete", then(user, JobsDelete_JSON(db_, tm_, options_.relay)));
  v1.POST("/job/problem",
          then(user, JobProblem_JSON(db_, tm_, options_.enable_get_problem, options_.relay)));
  v1.POST("/data", then(user, Data_Query(db_)));
}

// The old group: every management operation as GET (query keys) and POST (JSON body).
void Router::AddOldUserApi(http::RouteGroup& g, const Access& access) {
  using namespace view;
  AddAccountRoutes(g, access);
  // Each call registers one path twice, with the same checks in front of both forms, so that the
  // GET form cannot end up with weaker ones than the POST form. The lambda holds g by reference
  // and must not outlive this method.
  auto both = [&g](const char* path, const http::HandlersChain& chain, http::Handler query,
                   http::Handler body) {
    g.GET(path, then(chain, std::move(query)));
    g.POST(path, then(chain, std::move(body)));
  };
  const http::HandlersChain user = access.User();
  const http::HandlersChain admin = access.Admin();
  const auto max_expiry = options_.access_token_max_expiry;
  const bool get_problem = options_.enable_get_problem;
  both("/user/create", admin, CreateUser_Query(db_), CreateUser_JSON(db_));
  both("/user/delete", {access.auth, middleware::VerifyAdmin}, DeleteUser_Query(db_),
       DeleteUser_JSON(db_));
  both("/user/update", user, UpdateUser_Query(db_), UpdateUser_JSON(db_));
  both("/user/list", admin, ListUsers_Query(db_), ListUsers_JSON(db_));
  both("/token/create", user, CreateToken_Query(db_, max_expiry),
       CreateToken_JSON(db_, max_expiry));
  both("/token/invalidate", user, DeleteToken_Query(db_), DeleteToken_JSON(db_));
  both("/token/delete", user, DeleteToken_Query(db_), DeleteToken_JSON(db_));
  both("/token/count", user, CountToken_Query(db_), CountToken_JSON(db_));
  both("/token/list", user, ListToken_Query(db_), ListToken_JSON(db_));
  both("/jobs/count", user, JobsCount_Query(db_), JobsCount_JSON(db_));
  both("/jobs/list", user, JobsList_Query(db_), JobsList_JSON(db_));
  both("/jobs/info", user, JobsInfo_Query(db_), JobsInfo_JSON(db_));
  both("/jobs/stop", user, JobsStop_Query(db_, tm_, options_.relay),
       JobsStop_JSON(db_, tm_, options_.relay));
  both("/jobs/delete", user, JobsDelete_Query(db_, tm_, options_.relay),
       JobsDelete_JSON(db_, tm_, options_.relay));
  both("/jobs/problem", user, JobProblem_Query(db_, tm_, get_problem, options_.relay),
       JobProblem_JSON(db_, tm_, get_problem, options_.relay));
  g.POST("/data", then(user, Data_Query(db_)));
}

// The shutdown route and the newer group's account route.
void Router::AddServerRoutes(http::RouteGroup& api) {
  http::RouteGroup v1 = api.Group("/v1");
  // No account is asked for: the key in the body is the whole permission, so the routes also work
  // with users turned off. PUT and POST share the one stop_.
  http::Handler shutdown = ShutdownHandler(shutdown_key_, &stop_);
  v1.PUT("/shutdown", {shutdown});
  v1.POST("/shutdown", {shutdown});

  http::RouteGroup v2 = api.Group("/v2");
  // Has its own authentication rather than access.auth, so it asks for credentials even when users
  // are turned off and other routes treat everyone as anonymous.
  v2.GET("/user",
         {AuthMiddleWare(db_, config_.SessionCookieName, std::nullopt), view::UserWhoAmIView});
}

// As the stats route: an account with the API right, by access token (what a scraper sends)
// or session; never the anonymous user, even where anonymous submissions are allowed.
void Router::AddMetricsRoute() {
  // Asked at each scrape, because the server exists only inside Run; before and after serving the
  // count is 0.
  auto open_connections = [this]() -> std::uint64_t {
    const http::Server* server = serving_.load();
    return server ? server->OpenConnections() : 0;
  };
  // Dereferences options_.metrics, so Build calls this method only when that pointer is set.
  engine_.GET("/metrics", {AuthMiddleWare(db_, config_.SessionCookieName, std::nullopt,
                                          TokenHeaders::kAlsoBearer),
                           APIVerify, MetricsView(*options_.metrics, tm_, open_connections)});
}

Result<void> Router::Run(bool useTLS) {
  http::ServerOptions options;
  options.trusted_proxies = config_.TrustedProxies;
  options.use_tls = config_.UseTLS;
  options.tls_cert_file = config_.TLSCertFile;
  options.tls_key_file = config_.TLSKeyFile;
  options.tls_min_version = http::ParseTlsVersion(config_.TLSMinVersion);
  // A negative setting is raised to 0 before the cast; as a 64-bit size_t, -1 would become
  // 18446744073709551615.
  options.max_conns = static_cast<size_t>(std::max<int64_t>(0, config_.MaxConnections));
  options.max_conns_per_client =
      static_cast<size_t>(std::max<int64_t>(0, config_.MaxConnectionsPerClient));
  // The JSON bodies of the management routes; uploads have their own limit.
  options.body_limit = 1 << 20;

  http::Server server(engine_, options);
  const std::string address = config_.Hostname + ":" + std::to_string(config_.Port);
  // Listening comes before the watcher starts, so this early return leaves no thread to end.
  if (auto r = server.Listen(address); !r)
    return Fail(ListenFailed, "Failed to listen: " + address);
  std::fprintf(stderr, "\nListen to %s at %s\n\n", useTLS ? "HTTPS" : "HTTP",
               server.Address().c_str());

  // Declared after server, so on return the thread is joined before the server it refers to is
  // destroyed. The lambda takes no stop token, so only a taken stop or Quit ends it.
  std::jthread watcher([this, &server] { stop_.Watch(server, tm_); });
  stop_.AwaitWatcher();

  // From here on errors are kept in served instead of being returned at once. An early return
  // would skip Quit, and joining the watcher would then block forever.
  Result<void> served;
  if (config_.UseTLS) {
    for (const std::string* file : {&config_.TLSCertFile, &config_.TLSKeyFile}) {
      struct stat st {};
      // Looks for the files ahead of serving, so the error can name the one that is missing and
      // the system's reason.
      if (::stat(file->c_str(), &st) != 0) {
        served = Fail(logging::Sprintf("Problem stat '%s': %s", *file, std::strerror(errno)));
        break;
      }
    }
  }
  // Set only around Serve, because server is local to Run and the pointer would dangle afterwards.
  serving_ = &server;
  if (served) served = server.Serve();
  serving_ = nullptr;
  // Needed however serving ended. After a normal stop the watcher has already left and this does
  // nothing more; after an error it is still in sigwait and is woken here.
  stop_.Quit();
  return served;
}

}  // namespace

// Fills in what follows from the settings alone. The metrics and the relay are objects and not
// settings, so they keep their defaults and the caller has to set them.
RouterOptions RouterOptionsFrom(const configuration::Configuration& config) {
  RouterOptions options;
  options.verbose = config.Verbose || config.Debug;
  options.debug = config.Debug;
  options.profile = config.Profile;
  // Accounts need EnableUserAPI and either TLS or the Unsafe setting, since passwords would
  // otherwise cross the network in the clear. With EnableUserAPI on but neither of the others, the
  // result is false and everyone is anonymous.
  options.enable_users = (config.Http.UseTLS || config.API.Unsafe) && config.API.EnableUserAPI;
  options.anonymous_submit = config.API.AnonymousSubmit;
  options.enable_v0_api = config.API.EnableV0API;
  // Browsers send a Secure cookie back over HTTPS only, so with Unsafe the mark is dropped and
  // sessions also work over plain HTTP.
  options.secure_cookie = !config.API.Unsafe;
  options.enable_get_problem = config.API.EnableGetProblem;
  // Zero or less keeps the default limit; a negative value cast to unsigned would be an enormous
  // one.
  if (config.Tasks.TaskSizeLimit > 0) {
    options.upload_limit = static_cast<std::uint64_t>(config.Tasks.TaskSizeLimit);
  }
  options.access_token_max_expiry = config.API.AccessTokenMaxExpiry;
  for (const auto& [version, dir] : config.Paths.ZelvikDict) {
    options.solver_versions.push_back(version.String());
  }
  return options;
}

Result<std::unique_ptr<DefaultRouter>> SetupRouter(const configuration::HttpSettings& config,
                                                   const RouterOptions& options,
                                                   database::Connection& db,
                                                   taskman::TaskManager& task_manager,
                                                   std::string shutdown_key) {
  auto router =
      std::make_unique<Router>(config, options, db, task_manager, std::move(shutdown_key));
  // A router whose Build failed is destroyed here and its error passed on, so callers do not get
  // one with half its routes.
  if (auto r = router->Build(); !r) return Fail(r.error());
  return std::unique_ptr<DefaultRouter>(std::move(router));
}

// Call it from the main thread before any other starts: new threads inherit the mask. A thread
// that left SIGTERM unblocked could receive it, and the default action would end the process
// without a shutdown. SIGUSR1 is not in the set because it is sent to the watcher directly.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The descriptor is borrowed: nothing here closes the old or the new one, and it must stay open
// while requests are being logged.
void SetAccessLogOutput(int fd) { g_access_log_fd.store(fd); }

}  // namespace orvane::api
