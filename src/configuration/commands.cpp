#include "configuration/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "argparser/argparser.h"
#include "configuration/configfile.h"
#include "configuration/configuration.h"
#include "logging/serverlog.h"
#include "utils/fd.h"
#include "utils/files.h"
#include "version/version.h"

namespace orvane::configuration {

namespace fs = std::filesystem;
using argparser::ArgParser;

namespace {

std::string MakeAbsolute(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

// The parent of the directory that holds the executable.
Result<std::string> InstallationRoot() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("Failed to determine the executable's path: " + ec.message());
  fs::path abs = fs::absolute(exe, ec);
  if (ec) return Fail("Failed to make the executable's path absolute: " + ec.message());
  return abs.parent_path().parent_path().string();
}

void VersionOutput(const std::string& format, const Configuration& c) {
  if (format == "full") {
    std::cout << "ZELVIK Orvane " << version::VersionStr << "\n"
              << "ZELVIK:\n";
    for (const auto& [ver, dir] : c.Paths.ZelvikDict) std::cout << "- " << dir << "\n";
  } else if (format == "json") {
    nlohmann::json zelvik = nlohmann::json::array();
    for (const auto& [ver, dir] : c.Paths.ZelvikDict) zelvik.push_back(ver.String());
    nlohmann::json out = {{"release", version::Release},
                          {"version", version::Version},
                          {"version-str", version::VersionStr},
                          {"zelvik", zelvik}};
    std::cout << out.dump();
  } else {
    std::cout << version::VersionStr;
  }
  std::cout.flush();
}

[[noreturn]] void ExitOk() {
  std::cout.flush();
  std::cerr.flush();
  std::exit(0);
}

Result<void> WriteConfigCommand(const std::string& file, const Configuration& c) {
  std::string text = WriteConfig(c);
  if (file.empty()) {
    std::cout << text;
    return {};
  }
  const std::string what = "Failed to write file '" + file + "'";
  utils::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Fail(utils::ErrnoError(what, errno));
  // An existing file keeps its mode on open; the configuration may hold passwords.
  ::fchmod(fd.get(), 0600);
  if (auto w = utils::WriteAll(fd.get(), text, what); !w) return w;
  utils::CloseOrPanic(fd.release(), file);
  return {};
}

void DeriveFields(Configuration& c) {
  c.Http.ServableFileTypeMap = {c.Http.ServableFileTypes.begin(), c.Http.ServableFileTypes.end()};
  c.Http.AccessControlAllowOriginAll = false;
  c.Http.AccessControlAllowOriginList.clear();
  for (const auto& origin : c.Http.AccessControlAllowOrigin) {
    if (origin == "*") {
      c.Http.AccessControlAllowOriginAll = true;
    } else {
      c.Http.AccessControlAllowOriginList.push_back(origin);
    }
  }
}

}  // namespace

Result<void> InitArgs(const std::vector<std::string>& args) {
  auto root = InstallationRoot();
  if (!root) return Fail(root.error());
  const std::string default_conf = (fs::path(*root) / "etc" / "zelvik" / "orvane.conf").string();

  using namespace argparser;
  auto config_file = std::make_shared<StringEntry>();
  config_file->Value = default_conf;
  auto debug = std::make_shared<BoolEntry>();
  auto verbose = std::make_shared<BoolEntry>();
  auto profile = std::make_shared<BoolEntry>();
  auto jobs = std::make_shared<IntEntry>();
  jobs->Value = 1;
  auto port = std::make_shared<IntEntry>();
  auto host = std::make_shared<StringEntry>();
  auto log_file = std::make_shared<StringEntry>();
  log_file->Value = "-";
  auto shutdown_key_file = std::make_shared<StringEntry>();
  auto unsafe = std::make_shared<BoolEntry>();
  auto create_db = std::make_shared<BoolEntry>();
  auto anonymous_submit = std::make_shared<BoolEntry>();
  auto user_api = std::make_shared<BoolEntry>();
  auto get_problem = std::make_shared<BoolEntry>();
  auto diskless = std::make_shared<BoolEntry>();
  auto zelvik_paths = std::make_shared<StringsEntry>();
  std::vector<std::shared_ptr<ConfEntry>> overrides;

  ArgParser top("orvane");
  struct Option {
    const char* name;
    const char* short_name;
    std::shared_ptr<ArgEntry> entry;
    const char* doc;
  };
  const Option options[] = {
      {"--config", "-c", config_file, "Configuration file"},
      {"--debug", "-d", debug, "Enable debugging"},
      {"--verbose", "-v", verbose, "Verbose logging"},
      {"--profile", "-F", profile, "Enable the runtime profiling routes under /debug/pprof/"},
      {"--jobs", "-j", jobs, "Number of solver threads"},
      {"--port", "-p", port, "Serve on port"},
      {"--host", "-H", host, "Use hostname for serving"},
      {"--log-file", "-L", log_file, "Server log file, '-' meaning stderr"},
      {"--shutdown-key-file", "-S", shutdown_key_file, "Shutdown key file"},
      {"--unsafe", "-U", unsafe, "Allow authentication over unencrypted HTTP"},
      {"--create-db", "", create_db, "Create database if possible and it doesn't exist"},
      {"--enable-anonymous-submit", "", anonymous_submit, "Enable anonymous submit"},
      {"--enable-user-api", "", user_api, "Enable users"},
      {"--enable-get-problem", "", get_problem, "Enable fetching submitted tasks"},
      {"--diskless", "-Z", diskless,
       "Enable diskless mode that will not write database or tasks to disk"},
      {"--zelvik-path", "-M", zelvik_paths,
       "Add a path to ZELVIK binary directory. May be used multiple times."},
  };
  for (const auto& o : options) {
    if (auto r = top.AddArg(o.name, o.short_name, o.entry, false, o.doc); !r) return r;
  }
  top.AddNPositional(
      "SECT.KEY=VALUE",
      [&overrides](int) -> Result<std::shared_ptr<ArgEntry>> {
        overrides.push_back(std::make_shared<ConfEntry>());
        return std::shared_ptr<ArgEntry>(overrides.back());
      },
      "Override configuration entries");

  bool help_selected = false, write_selected = false, init_selected = false, reset_selected = false,
       version_selected = false;
  auto subject = std::make_shared<ChoicesEntry>();
  subject->Choices = {"commands", "config", "deps"};
  ArgParser* help =
      top.AddSubparser("help", "Print help information on specific subjects", &help_selected);
  help->AddPositional("SUBJECT", subject, true,
                      "Chooses help subject (commands|config|deps)\n"
                      "'commands' will display help on command line options and syntax\n"
                      "'config' will display help on configuration file and configuration options\n"
                      "'deps' will show a list of all 3. party software dependencies in the "
                      "server binary");
  auto write_file = std::make_shared<StringEntry>();
  ArgParser* write =
      top.AddSubparser("write-config", "Write configuration to file", &write_selected);
  write->AddPositional("FILENAME", write_file, false,
                       "Write configuration to this file, if not given, write to stdout");
  auto admin_password = std::make_shared<StringEntry>();
  const char* admin_password_doc =
      "Set the administrator password on command line - use only for testing";
  ArgParser* init = top.AddSubparser(
      "initialize", "Initialize or migrate tables in a an existing database", &init_selected);
  if (auto r =
          init->AddArg("--unsafe-admin-password", "", admin_password, false, admin_password_doc);
      !r)
    return r;
  ArgParser* reset =
      top.AddSubparser("reset-admin", "Reset administrator and admin password.", &reset_selected);
  if (auto r =
          reset->AddArg("--unsafe-admin-password", "", admin_password, false, admin_password_doc);
      !r)
    return r;
  auto format = std::make_shared<ChoicesEntry>();
  format->Choices = {"plain", "json", "full"};
  format->Value = "plain";
  ArgParser* version = top.AddSubparser("version", "Print server version", &version_selected);
  if (auto r = version->AddArg("--format", "-F", format, false,
                               "Print version format, default to 'plain'");
      !r)
    return r;

  if (auto r = top.Parse(args); !r) return r;

  // Defaults, the file, the overrides.
  Configuration& c = GetConfig();
  c = Configuration{};
  std::unique_ptr<ConfigFileStruct> file;
  const std::string& conf_name = config_file->Value;
  if (conf_name != "-") {
    std::ifstream in(conf_name);
    if (!in) {
      if (config_file->IsSet()) return Fail(MissingConfigFileError(conf_name));
      c.fileName = "./missing.conf";
    } else {
      c.fileName = conf_name;
      std::stringstream text;
      text << in.rdbuf();
      in.close();
      auto parsed = ConfigFileStruct::Parse(text.str(), conf_name);
      if (!parsed) return Fail(parsed.error());
      file = std::make_unique<ConfigFileStruct>(std::move(*parsed));
    }
  }
  std::map<std::string, std::string> override_map;
  for (const auto& o : overrides) override_map[o->key] = o->value;
  std::vector<FieldNode> nodes = DescribeFields(c);
  if (auto r = rec_conf(file.get(), override_map, nodes, c, ""); !r) return r;
  if (!override_map.empty())
    return Fail(UnknownConfEntry(override_map.begin()->first, override_map.begin()->second));

  // Options win over the file and the overrides; flags can only switch a setting on.
  if (admin_password->IsSet()) c.ResetAdminPassword = admin_password->Value;
  if (debug->IsSet()) c.Debug = true;
  if (profile->IsSet()) c.Profile = true;
  if (create_db->IsSet()) c.CreateDB = true;
  if (verbose->IsSet()) c.Verbose = true;
  if (jobs->IsSet()) c.Tasks.NumWorkers = jobs->Value;
  if (port->IsSet()) c.Http.Port = port->Value;
  if (host->IsSet()) c.Http.Hostname = host->Value;
  if (log_file->IsSet()) c.Paths.LogFile = log_file->Value;
  if (unsafe->IsSet()) c.API.Unsafe = true;
  if (anonymous_submit->IsSet()) c.API.AnonymousSubmit = true;
  if (user_api->IsSet()) c.API.EnableUserAPI = true;
  if (get_problem->IsSet()) c.API.EnableGetProblem = true;
  if (shutdown_key_file->IsSet()) c.Http.ShutdownKeyFile = shutdown_key_file->Value;
  for (const auto& p : zelvik_paths->Value) c.Paths.Zelvik.push_back(MakeAbsolute(p));

  c.Initialize = init_selected;
  c.DetectZelvik();
  DeriveFields(c);

  if (help_selected) {
    if (subject->Value == "deps") {
      std::cerr << kDependencyReport;
    } else if (subject->Value == "config") {
      conf_help(c, std::cerr);
    } else {
      top.Help(std::cerr);
    }
    ExitOk();
  }
  if (reset_selected) c.ResetAdmin = true;
  if (write_selected) {
    if (auto w = WriteConfigCommand(write_file->Value, c); !w) return w;
    ExitOk();
  }
  if (version_selected) {
    VersionOutput(format->Value, c);
    ExitOk();
  }
  return {};
}

}  // namespace orvane::configuration
