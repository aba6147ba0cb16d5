#include "configuration/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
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

// Resolves a relative path against the current working directory and removes "." and ".." in the
// text alone: /opt/a/../b becomes /opt/b. Symbolic links are not followed and the path need not
// exist. When the working directory cannot be determined, the path comes back unchanged.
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
  // The first parent drops the file name and the second the directory around it:
  // /opt/orvane/bin/orvane gives /opt/orvane.
  return abs.parent_path().parent_path().string();
}

// The full form lists the ZELVIK directories and the JSON form their versions, both from
// Paths.ZelvikDict. Any other format gives the bare version string. Only the full form ends in a
// line break.
std::string VersionText(const std::string& format, const Configuration& c) {
  std::ostringstream out;
  if (format == "full") {
    out << "ZELVIK Orvane " << version::VersionStr << "\n"
        << "ZELVIK:\n";
    for (const auto& [ver, dir] : c.Paths.ZelvikDict) out << "- " << dir << "\n";
  } else if (format == "json") {
    nlohmann::json zelvik = nlohmann::json::array();
    for (const auto& [ver, dir] : c.Paths.ZelvikDict) zelvik.push_back(ver.String());
    nlohmann::json json = {{"release", version::Release},
                           {"version", version::Version},
                           {"version-str", version::VersionStr},
                           {"zelvik", zelvik}};
    out << json.dump();
  } else {
    out << version::VersionStr;
  }
  return out.str();
}

}  // namespace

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
  // The close may be the first to say that the file did not reach the disk whole.
  if (auto c = utils::CloseFile(fd.release(), file); !c)
    return Fail(Error(what + ": " + c.error().text()));
  return {};
}

namespace {

// Computes the fields that are not read from the configuration but follow from it, so it has to
// run after the file and the overrides are merged. The origin fields are reset first, so a second
// run gives the same result. A "*" only sets the flag and is not put in the list: "*" and one
// named origin give a true flag and a list of one.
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

// One server option: its names and help text, the entry that parses its words, and how it
// applies to the configuration when given. Options win over the file and the overrides; flags
// can only switch a setting on.
struct Option {
  const char* name;
  const char* short_name;
  const char* doc;
  // Shared with the parser, which stores the parsed value in it. Its IsSet tells InitArgs whether
  // the option was given at all.
  std::shared_ptr<argparser::ArgEntry> entry;
  // Reads the entry at the time of the call, so it is of use only after parsing, and InitArgs
  // calls it only for options that were given. That is why the setters of flags can ignore their
  // value.
  std::function<void(Configuration&)> apply;
};

// Ties an entry to a setter whose parameter has the type of that entry's value. Entry cannot be
// deduced from the arguments and must be named in each call; the setter is a plain function
// pointer, so the lambdas passed in must not capture anything. The returned closure holds the
// entry itself and not its value, which is still unset at this point.
template <class Entry>
Option MakeOption(const char* name, const char* short_name, const char* doc,
                  void (*set)(Configuration&, const decltype(Entry::Value)&)) {
  auto entry = std::make_shared<Entry>();
  return {name, short_name, doc, entry, [entry, set](Configuration& c) { set(c, entry->Value); }};
}

// Every option but --config, which only says where the file is. Fresh entries on each call: they
// hold what one parse found.
std::vector<Option> ServerOptions() {
  using argparser::BoolEntry, argparser::IntEntry, argparser::StringEntry, argparser::StringsEntry;
  using Paths = std::vector<std::string>;
  return {
      MakeOption<BoolEntry>("--debug", "-d", "Enable debugging",
                            [](Configuration& c, const bool&) { c.Debug = true; }),
      MakeOption<BoolEntry>("--verbose", "-v", "Verbose logging",
                            [](Configuration& c, const bool&) { c.Verbose = true; }),
      MakeOption<BoolEntry>("--profile", "-F",
                            "Enable the runtime profiling routes under /debug/pprof/",
                            [](Configuration& c, const bool&) { c.Profile = true; }),
      MakeOption<IntEntry>("--jobs", "-j", "Number of solver threads",
                           [](Configuration& c, const int& v) { c.Tasks.NumWorkers = v; }),
      MakeOption<IntEntry>("--port", "-p", "Serve on port",
                           [](Configuration& c, const int& v) { c.Http.Port = v; }),
      MakeOption<StringEntry>("--host", "-H", "Use hostname for serving",
                              [](Configuration& c, const std::string& v) { c.Http.Hostname = v; }),
      MakeOption<StringEntry>("--log-file", "-L", "Server log file, '-' meaning stderr",
                              [](Configuration& c, const std::string& v) { c.Paths.LogFile = v; }),
      MakeOption<StringEntry>(
          "--shutdown-key-file", "-S", "Shutdown key file",
          [](Configuration& c, const std::string& v) { c.Http.ShutdownKeyFile = v; }),
      MakeOption<BoolEntry>("--unsafe", "-U", "Allow authentication over unencrypted HTTP",
                            [](Configuration& c, const bool&) { c.API.Unsafe = true; }),
      MakeOption<BoolEntry>("--create-db", "", "Create database if possible and it doesn't exist",
                            [](Configuration& c, const bool&) { c.CreateDB = true; }),
      MakeOption<BoolEntry>("--enable-anonymous-submit", "", "Enable anonymous submit",
                            [](Configuration& c, const bool&) { c.API.AnonymousSubmit = true; }),
      MakeOption<BoolEntry>("--enable-user-api", "", "Enable users",
                            [](Configuration& c, const bool&) { c.API.EnableUserAPI = true; }),
      MakeOption<BoolEntry>("--enable-get-problem", "", "Enable fetching submitted tasks",
                            [](Configuration& c, const bool&) { c.API.EnableGetProblem = true; }),
      // Accepted and documented, but nothing acts on it yet.
      MakeOption<BoolEntry>("--diskless", "-Z",
                            "Enable diskless mode that will not write database or tasks to disk",
                            [](Configuration&, const bool&) {}),
      MakeOption<StringsEntry>("--zelvik-path", "-M",
                               "Add a path to ZELVIK binary directory. May be used multiple times.",
                               [](Configuration& c, const Paths& paths) {
                                 // Adds to the directories from the file and the overrides, where
                                 // the other options that take a value replace the earlier
                                 // setting. Relative paths are resolved against the directory the
                                 // server is started in.
                                 for (const auto& p : paths)
                                   c.Paths.Zelvik.push_back(MakeAbsolute(p));
                               }),
  };
}

// The entries of the sub-commands' own arguments.
struct CommandEntries {
  // One set serves all sub-commands of a parse. InitArgs hands it to every declare function and
  // afterwards reads only the entries that matter for the chosen command.
  std::shared_ptr<argparser::ChoicesEntry> subject = std::make_shared<argparser::ChoicesEntry>();
  std::shared_ptr<argparser::StringEntry> write_file = std::make_shared<argparser::StringEntry>();
  // initialize and reset-admin share it.
  std::shared_ptr<argparser::StringEntry> admin_password =
      std::make_shared<argparser::StringEntry>();
  std::shared_ptr<argparser::ChoicesEntry> format = std::make_shared<argparser::ChoicesEntry>();
};

// Nothing here can report an error; the Result is returned to fit the function pointer in
// SubCommand.
Result<void> DeclareHelp(ArgParser& p, CommandEntries& e) {
  e.subject->Choices = {"commands", "config", "deps"};
  p.AddPositional("SUBJECT", e.subject, true,
                  "Chooses help subject (commands|config|deps)\n"
                  "'commands' will display help on command line options and syntax\n"
                  "'config' will display help on configuration file and configuration options\n"
                  "'deps' will show a list of all 3. party software dependencies in the "
                  "server binary");
  return {};
}

// Without a file name the entry stays empty, which is the value that makes WriteConfigCommand
// write to stdout.
Result<void> DeclareWriteConfig(ArgParser& p, CommandEntries& e) {
  p.AddPositional("FILENAME", e.write_file, false,
                  "Write configuration to this file, if not given, write to stdout");
  return {};
}

// Serves both initialize and reset-admin. As both store into the same entry, InitArgs looks in one
// place for the password, whichever of the two was chosen.
Result<void> DeclareAdminPassword(ArgParser& p, CommandEntries& e) {
  return p.AddArg("--unsafe-admin-password", "", e.admin_password, false,
                  "Set the administrator password on command line - use only for testing");
}

// The value is set beforehand, so that VersionText gets "plain" when the option is left out. The
// short name -F belongs to this sub-command's own parser; on the top parser the same letter stands
// for --profile.
Result<void> DeclareVersion(ArgParser& p, CommandEntries& e) {
  e.format->Choices = {"plain", "json", "full"};
  e.format->Value = "plain";
  return p.AddArg("--format", "-F", e.format, false, "Print version format, default to 'plain'");
}

struct SubCommand {
  const char* name;
  const char* doc;
  Command command;
  Result<void> (*declare)(ArgParser&, CommandEntries&);
};

// InitArgs goes through this table twice: before parsing to declare each sub-command, and after it
// to turn the name found into a Command. A new sub-command needs a row here and a case in the
// switch of InitArgs. Serving has no row, since it is not asked for by name.
constexpr SubCommand kSubCommands[] = {
    {"help", "Print help information on specific subjects", Command::kHelp, DeclareHelp},
    {"write-config", "Write configuration to file", Command::kWriteConfig, DeclareWriteConfig},
    {"initialize", "Initialize or migrate tables in a an existing database", Command::kInitialize,
     DeclareAdminPassword},
    {"reset-admin", "Reset administrator and admin password.", Command::kResetAdmin,
     DeclareAdminPassword},
    {"version", "Print server version", Command::kVersion, DeclareVersion},
};

// Defaults, then the file (none for "-"; a missing default file is no error), then the
// override words.
Result<Configuration> ReadConfiguration(const argparser::StringEntry& config_file,
                                        std::map<std::string, std::string> overrides) {
  Configuration c;
  std::unique_ptr<ConfigFileStruct> file;
  const std::string& conf_name = config_file.Value;
  if (conf_name != "-") {
    std::ifstream in(conf_name);
    if (!in) {
      // The default path is placed in the entry without marking it as set, so IsSet is true only
      // when the user named a file. A named file that cannot be opened is an error, while a
      // missing default file leaves the built-in values in force.
      if (config_file.IsSet()) return Fail(MissingConfigFileError(conf_name));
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
  std::vector<FieldNode> nodes = DescribeFields(c);
  // The file pointer is null for "-" and for a missing default file; then only the defaults and
  // the override words count. Override words that match a known field are taken out of the map on
  // the way.
  if (auto r = rec_conf(file.get(), overrides, nodes, c, ""); !r) return Fail(r.error());
  // Whatever is left names no known field. The map is sorted by key, so with several unknown words
  // the error shows the one that comes first in that order, not the first one typed.
  if (!overrides.empty())
    return Fail(UnknownConfEntry(overrides.begin()->first, overrides.begin()->second));
  return c;
}

}  // namespace

// The order of steps matters: everything is declared before the parse, the configuration is read
// after it because --config and the override words feed it, and options are applied on top. The
// checks and derived fields come last, so that they see the final values.
Result<Startup> InitArgs(const std::vector<std::string>& args) {
  auto root = InstallationRoot();
  if (!root) return Fail(root.error());

  using namespace argparser;
  ArgParser top("orvane");
  auto config_file = std::make_shared<StringEntry>();
  // An executable at /opt/orvane/bin/orvane looks for /opt/orvane/etc/zelvik/orvane.conf by
  // default.
  config_file->Value = (fs::path(*root) / "etc" / "zelvik" / "orvane.conf").string();
  if (auto r = top.AddArg("--config", "-c", config_file, false, "Configuration file"); !r)
    return Fail(r.error());
  // The same list is used again after the parse, because its entries hold what was found. Calling
  // ServerOptions a second time would give fresh entries with nothing set.
  const std::vector<Option> options = ServerOptions();
  for (const Option& o : options) {
    if (auto r = top.AddArg(o.name, o.short_name, o.entry, false, o.doc); !r)
      return Fail(r.error());
  }
  // The parser asks the callback below for an entry for each override word, and this vector keeps
  // them in order. The callback refers to it, so it must live until the parse is over.
  std::vector<std::shared_ptr<ConfEntry>> overrides;
  top.AddNPositional(
      "SECT.KEY=VALUE",
      [&overrides](int) -> Result<std::shared_ptr<ArgEntry>> {
        overrides.push_back(std::make_shared<ConfEntry>());
        return std::shared_ptr<ArgEntry>(overrides.back());
      },
      "Override configuration entries");
  CommandEntries entries;
  for (const SubCommand& sub : kSubCommands) {
    if (auto r = sub.declare(*top.AddSubparser(sub.name, sub.doc, nullptr), entries); !r)
      return Fail(r.error());
  }

  if (auto r = top.Parse(args); !r) return Fail(r.error());
  Startup startup;
  // Returns before the configuration is read, so that asking for help works even when the file is
  // missing or broken. The parser returned may be that of a sub-command, whose own help is then
  // shown. The help sub-command, by contrast, goes on and needs a readable configuration.
  if (const ArgParser* asked = top.HelpRequested()) {
    std::ostringstream help;
    asked->Help(help);
    startup.command = Command::kHelp;
    startup.output = help.str();
    return startup;
  }
  if (const ArgParser* sub = top.subparser()) {
    for (const SubCommand& s : kSubCommands) {
      if (sub->name() == s.name) startup.command = s.command;
    }
  }

  std::map<std::string, std::string> override_map;
  // When the same key is given more than once, the last word wins: Http.Port=1 followed by
  // Http.Port=2 leaves 2.
  for (const auto& o : overrides) override_map[o->key] = o->value;
  auto read = ReadConfiguration(*config_file, std::move(override_map));
  if (!read) return Fail(read.error());
  Configuration& c = startup.config;
  c = std::move(*read);
  // Runs after the file and the override words, which is what makes options win. Options that were
  // not given are skipped, or their unset entries would overwrite configured values.
  for (const Option& o : options) {
    if (o.entry->IsSet()) o.apply(c);
  }
  if (entries.admin_password->IsSet()) c.ResetAdminPassword = entries.admin_password->Value;
  // These checks look at the merged values, so a bad setting is caught whether it came from the
  // file or from an override word. They come before the switch and therefore stop every command
  // that gets this far, even version.
  if (c.Tasks.Launcher != "local" && c.Tasks.Launcher != "slurm") {
    return Fail(logging::Sprintf("Tasks.Launcher must be \"local\" or \"slurm\", not %q",
                                 c.Tasks.Launcher));
  }
  if (c.Slurm.CpusPerSolve < 0) {
    return Fail(
        logging::Sprintf("Slurm.CpusPerSolve must be 0 or more, not %d", c.Slurm.CpusPerSolve));
  }
  if (c.Slurm.StartTimeout <= Duration::zero()) {
    return Fail("Slurm.StartTimeout must be positive: a step needs time to start");
  }
  // Comes after the options, so that directories added with --zelvik-path are already in
  // Paths.Zelvik.
  c.DetectZelvik();
  DeriveFields(c);

  // Only fills in what the caller is to print or write. There is no default case, so a compiler
  // that checks switches over enums can point out a Command added without one.
  switch (startup.command) {
    case Command::kHelp: {
      std::ostringstream help;
      if (entries.subject->Value == "deps") {
        help << kDependencyReport;
      } else if (entries.subject->Value == "config") {
        // Gets the merged configuration, not a fresh one holding the defaults.
        conf_help(c, help);
      } else {
        // Reached for the subject "commands", the only other choice, and gives the same text as
        // asking the top parser for help.
        top.Help(help);
      }
      startup.output = help.str();
      break;
    }
    case Command::kWriteConfig:
      startup.write_file = entries.write_file->Value;
      break;
    case Command::kVersion:
      startup.output = VersionText(entries.format->Value, c);
      break;
    // These three need nothing prepared beyond the merged configuration in startup.config.
    case Command::kServe:
    case Command::kInitialize:
    case Command::kResetAdmin:
      break;
  }
  return startup;
}

}  // namespace orvane::configuration
