/*
 * Turns the command line into a checked Options value and holds the helpers that parse server URLs
 * and content types. ParseArgs first walks the arguments and collects options unapplied, since the
 * command that decides which are allowed may come later. It then runs the matching table entries,
 * which write into one shared Parsed record in the order given. Last come the checks that span
 * several settings: server, token, and job or file. Failures travel as a Result with a message for
 * the user, and the first one ends the parsing.
 */
#include "client/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "utils/text.h"

namespace orvane::client {
namespace {

// The words accepted as commands. kClientVersion has no entry because it is reached through the
// option --version, so CommandText has to name it separately.
struct CommandName {
  std::string_view name;
  Command command;
};

constexpr std::array<CommandName, 9> kCommands = {{
    {"help", Command::kHelp},
    {"submit", Command::kSubmit},
    {"solve", Command::kSolve},
    {"stream", Command::kStream},
    {"background", Command::kBackground},
    {"solution", Command::kSolution},
    {"log", Command::kLog},
    {"break", Command::kBreak},
    {"version", Command::kVersion},
}};

// A command's position in the enum becomes its bit: kSubmit is 1 and gives 2, kLog is 6 and gives
// 64. The shift is defined only while the enum values stay below the width of unsigned.
constexpr unsigned Bit(Command c) { return 1u << static_cast<unsigned>(c); }
// Includes the bit of kClientVersion, which is how --server, --token and --cacert remain usable
// next to --version.
constexpr unsigned kAll = ~0u;
// The commands that can take a problem file, and so a content type and a solver version.
constexpr unsigned kUploading = Bit(Command::kSubmit) | Bit(Command::kSolve) |
                                Bit(Command::kStream) | Bit(Command::kBackground);
// Leaves out submit: it creates the job, so --job makes no sense there.
constexpr unsigned kSolving =
    Bit(Command::kSolve) | Bit(Command::kStream) | Bit(Command::kBackground);
constexpr unsigned kWritingSolution = Bit(Command::kSolve) | Bit(Command::kStream) |
                                      Bit(Command::kBackground) | Bit(Command::kSolution);

// What the options set, before the checks that span several of them.
struct Parsed {
  Options options;
  // Kept as text until all options are applied; when --server is repeated, only the last one is
  // parsed.
  std::string server_text{kDefaultServer};
  std::optional<std::string> token;  // --token; wins over the variable
};

// Stores an option's value (empty for a flag), or says why the value is wrong.
using Apply = Result<void> (*)(Parsed&, const std::string& value);

// One row of the option table. A short_name of 0 means there is only the long form, and commands
// is a mask built with Bit, tested by ParseArgs before apply runs.
struct OptionSpec {
  std::string_view name;
  char short_name;
  bool takes_value;
  unsigned commands;  // the commands that accept the option
  Apply apply;        // nullptr: the option picks the command (--help, --version)
};

// Declared ahead because the lambdas in kOptions call these two parsers, which are defined further
// down.
Result<int64_t> ParseOffset(std::string_view text);
Result<std::chrono::milliseconds> ParseInterval(std::string_view text);

// One of the words (compared without regard to case), in lower case.
Result<std::string> OneOf(std::string_view option, const std::string& value,
                          std::initializer_list<std::string_view> words, std::string_view list) {
  // The lower-case form is what gets returned, so later code can compare exactly: "WRN" is stored
  // as "wrn". The error quotes the value as it was typed.
  std::string kind = utils::ToLower(value);
  if (std::find(words.begin(), words.end(), kind) == words.end()) {
    return Fail("--" + std::string(option) + " wants " + std::string(list) + ", not '" + value +
                "'");
  }
  return kind;
}

// The lambdas capture nothing, which lets them convert to the plain function pointer Apply and sit
// in a constexpr table. Long and short names must stay unique, because the lookup in ParseArgs
// does not stop at the first match and a later duplicate would win.
constexpr std::array<OptionSpec, 18> kOptions = {{
    {"server", 's', true, kAll,
     [](Parsed& p, const std::string& v) -> Result<void> {
       p.server_text = v;
       // Recorded apart from the text, since the text alone cannot tell a default from the same
       // address given by hand.
       p.options.server_named = true;
       return {};
     }},
    {"token", 't', true, kAll,
     [](Parsed& p, const std::string& v) -> Result<void> {
       // Setting the optional, even to an empty value, is enough to keep the environment variable
       // from being used.
       p.token = v;
       return {};
     }},
    {"cacert", 0, true, kAll,
     [](Parsed& p, const std::string& v) -> Result<void> {
       p.options.ca_file = v;
       return {};
     }},
    {"help", 'h', false, kAll, nullptr},
    {"output", 'o', true, kWritingSolution,
     [](Parsed& p, const std::string& v) -> Result<void> {
       // An empty output stands for standard output, so "-" is mapped to it here and no later code
       // has to know that spelling.
       p.options.output = v == "-" ? "" : v;
       return {};
     }},
    {"accept", 'a', true, kWritingSolution,
     [](Parsed& p, const std::string& v) -> Result<void> {
       // A lower-case substring search also catches other capitals and a type followed by
       // parameters.
       if (utils::ToLower(v).find("x-zelvik-multiplex") != std::string::npos) {
         return Fail(
             "--accept names a solution format; for the live stream use the stream "
             "command");
       }
       p.options.accept = v;
       return {};
     }},
    {"content-type", 'c', true, kUploading,
     [](Parsed& p, const std::string& v) -> Result<void> {
       // Without this, ExpandContentType would turn an empty value into the bare prefix with no
       // format behind it.
       if (v.empty()) return Fail("--content-type wants a media type");
       p.options.content_type = ExpandContentType(v);
       return {};
     }},
    {"solver-version", 0, true, kUploading,
     [](Parsed& p, const std::string& v) -> Result<void> {
       p.options.solver_version = v;
       return {};
     }},
    {"job", 'j', true,
     kSolving | Bit(Command::kSolution) | Bit(Command::kLog) | Bit(Command::kBreak),
     [](Parsed& p, const std::string& v) -> Result<void> {
       // An empty token must not get through: ParseArgs uses job_token.empty() to decide whether
       // --job was given.
       if (v.empty()) return Fail("--job wants a job token");
       p.options.job_token = v;
       return {};
     }},
    {"stream", 0, true, Bit(Command::kStream),
     [](Parsed& p, const std::string& v) -> Result<void> {
       Result<std::string> kind =
           OneOf("stream", v, {"log", "msg", "wrn", "err"}, "log, msg, wrn or err");
       if (!kind) return Fail(kind.error());
       // Appended, so repeated options add up in the order given; ParseArgs puts "log" in front if
       // it is missing.
       p.options.streams.push_back(*kind);
       return {};
     }},
    {"callback", 0, true, Bit(Command::kStream),
     [](Parsed& p, const std::string& v) -> Result<void> {
       Result<std::string> kind = OneOf("callback", v, {"simple", "values"}, "simple or values");
       if (!kind) return Fail(kind.error());
       p.options.callbacks.push_back(*kind);
       return {};
     }},
    {"offset", 0, true, Bit(Command::kLog),
     [](Parsed& p, const std::string& v) -> Result<void> {
       Result<int64_t> offset = ParseOffset(v);
       // The error is wrapped again because the parser's Result and the one returned here hold
       // different value types.
       if (!offset) return Fail(offset.error());
       p.options.offset = *offset;
       return {};
     }},
    {"follow", 'f', false, Bit(Command::kLog),
     [](Parsed& p, const std::string&) -> Result<void> {
       p.options.follow = true;
       return {};
     }},
    {"no-wait", 0, false, Bit(Command::kBackground),
     [](Parsed& p, const std::string&) -> Result<void> {
       p.options.no_wait = true;
       return {};
     }},
    {"poll-interval", 0, true, Bit(Command::kLog) | Bit(Command::kBackground),
     [](Parsed& p, const std::string& v) -> Result<void> {
       Result<std::chrono::milliseconds> interval = ParseInterval(v);
       if (!interval) return Fail(interval.error());
       p.options.poll_interval = *interval;
       return {};
     }},
    {"version", 0, false, kAll, nullptr},
    {"progress", 0, false, Bit(Command::kStream),
     [](Parsed& p, const std::string&) -> Result<void> {
       // This and --no-progress write the same optional, so the last one given wins; with neither,
       // it stays unset.
       p.options.progress = true;
       return {};
     }},
    {"no-progress", 0, false, Bit(Command::kStream),
     [](Parsed& p, const std::string&) -> Result<void> {
       p.options.progress = false;
       return {};
     }},
}};

struct Format {
  std::string_view extension;
  std::string_view subtype;
};

// The order of rows is free, because no extension is the ending of another: "p.jtask" does not end
// in ".task", since the dot is part of the match.
constexpr std::array<Format, 9> kFormats = {{
    {".mps", "x-zelvik-mps"},
    {".lp", "x-zelvik-lp"},
    {".task", "x-zelvik-task"},
    {".jtask", "x-zelvik-jtask"},
    {".json", "x-zelvik-json"},
    {".b", "x-zelvik-b"},
    {".opf", "x-zelvik-opf"},
    {".ptf", "x-zelvik-ptf"},
    {".cbf", "x-zelvik-cbf"},
}};

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: with a longer suffix the unsigned subtraction would wrap
  // round and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Values end up in request headers: a line break would start a header of its own.
Result<void> CheckHeaderValue(std::string_view option, std::string_view value) {
  // Reading bytes as unsigned char keeps those from 0x80 up, such as UTF-8 text, from turning
  // negative and being taken for control characters. Tab is refused along with the line breaks.
  // The message leaves out the value itself.
  for (unsigned char ch : value) {
    if (ch < 0x20 || ch == 0x7f) {
      return Fail("the value of --" + std::string(option) + " holds a control character");
    }
  }
  return {};
}

std::string CommandText(Command c) {
  if (c == Command::kClientVersion) return "--version";
  for (const CommandName& n : kCommands) {
    if (n.command == c) return std::string(n.name);
  }
  // Reached only if a command is added to the enum but not to kCommands.
  return "?";
}

Result<int64_t> ParseOffset(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // All the text must be consumed, so "1x" fails because parsing stops at the x. A number too
  // large for int64_t sets ec, and "-1" parses but falls to the sign test.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Fail("--offset wants a byte position (a whole number, 0 or more), not '" +
                std::string(text) + "'");
  }
  return v;
}

Result<std::chrono::milliseconds> ParseInterval(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars accepts "nan" and "inf". NaN makes both range comparisons false, so without the
  // isfinite test it would pass as a valid interval.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < 0.001 || seconds > 3600) {
    return Fail("--poll-interval wants seconds between 0.001 and 3600, not '" + std::string(text) +
                "'");
  }
  // Rounds to the nearest millisecond: 0.25 gives 250, and 0.0016 gives 2 where truncation would
  // give 1. The lower limit of 0.001 keeps the result at 1 or more.
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

std::string ServerUrl::HostHeader() const {
  // ParseServerUrl strips the brackets, and a colon can remain only in a host that was bracketed,
  // so finding one is enough to put them back.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The ports are compared as text, which relies on ParseServerUrl having normalised the number.
  // With https, "::1" and "8080" the result is "[::1]:8080".
  if (port != (https ? "443" : "80")) h += ":" + port;
  return h;
}

Result<ServerUrl> ParseServerUrl(std::string_view url) {
  ServerUrl u;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    u.https = true;
    rest = url.substr(8);
  } else {
    return Fail("the server URL '" + std::string(url) + "' must start with http:// or https://");
  }
  // Refused before any splitting, so user information or a query cannot end up as part of the
  // host, port or prefix.
  if (rest.find_first_of("?#@ \t\r\n") != std::string_view::npos) {
    return Fail("the server URL '" + std::string(url) +
                "' may hold only a host, a port and a path");
  }
  size_t slash = rest.find('/');
  // With no slash, npos makes substr take the whole rest.
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (path.ends_with('/')) path.remove_suffix(1);
    // Trailing slashes are gone by now, so "/" becomes an empty base and a path starting with a
    // slash can be appended without doubling it.
    u.base = std::string(path);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail("the server URL '" + std::string(url) + "' has an unclosed '['");
    }
    // A bracketed host may contain colons, so the port is looked for only after the closing
    // bracket. "[::1]:8080" has it at index 4, which leaves "::1" and ":8080".
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return Fail("the server URL '" + std::string(url) + "' has text after the host");
      }
      port = after.substr(1);
      // A colon with nothing behind it is refused here, because further down an empty port means
      // that none was named.
      if (port.empty()) return Fail("the server URL '" + std::string(url) + "' has no port");
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore fails: "::1"
    // leaves an empty host.
    size_t colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return Fail("the server URL '" + std::string(url) + "' has no port");
    }
  }
  if (u.host.empty()) return Fail("the server URL '" + std::string(url) + "' names no host");
  if (port.empty()) {
    u.port = u.https ? "443" : "80";
  } else {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) {
      return Fail("the server URL '" + std::string(url) + "' has a bad port '" + std::string(port) +
                  "'");
    }
    // Written back from the number to drop leading zeros: "080" becomes "80", which HostHeader
    // then recognises as the http default.
    u.port = std::to_string(n);
  }
  return u;
}

Result<std::string> ContentTypeForFile(std::string_view path) {
  // Only the last path component counts, so dots in directory names do no harm. Without a slash,
  // npos + 1 wraps to 0 and the whole path is kept; "dir.mps/" leaves an empty name, which is
  // refused.
  std::string name = utils::ToLower(path.substr(path.find_last_of('/') + 1));
  // A view into name, which must therefore stay alive and unchanged until the loop is done.
  std::string_view rest = name;
  std::string compression;
  // At most one compression suffix is removed: "p.mps.gz" goes on as "p.mps", while "p.mps.gz.zst"
  // goes on as "p.mps.gz" and matches no format.
  if (EndsWith(rest, ".gz")) {
    compression = "+gzip";
    rest.remove_suffix(3);
  } else if (EndsWith(rest, ".zst")) {
    compression = "+zstd";
    rest.remove_suffix(4);
  }
  for (const Format& f : kFormats) {
    // The size test demands something before the extension, so a file called just ".mps" is
    // refused.
    if (EndsWith(rest, f.extension) && rest.size() > f.extension.size()) {
      return "application/" + std::string(f.subtype) + compression;
    }
  }
  return Fail("cannot tell the problem's format from the file name '" + std::string(path) +
              "' (known: .mps .lp .task .jtask .json .b .opf .ptf .cbf, optionally with .gz or "
              ".zst); name it with --content-type");
}

std::string ExpandContentType(std::string_view value) {
  // A slash is what marks a full media type; the format name is not checked against kFormats.
  if (value.find('/') != std::string_view::npos) return std::string(value);
  return "application/x-zelvik-" + std::string(value);
}

// Works in three passes: split the arguments, apply the options allowed for the command, then
// settle what depends on several of them. The order matters, as the last pass reads fields that
// the second one fills.
Result<Options> ParseArgs(const std::vector<std::string>& args, const char* env_token) {
  Parsed parsed;
  Options& o = parsed.options;
  std::optional<Command> command;
  std::vector<std::string> positional;
  // Options are checked against the command once it is known; they may precede it.
  std::vector<std::pair<const OptionSpec*, std::string>> given;

  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as plain arguments, and so does everything after
    // "--".
    if (options_done || a == "-" || !a.starts_with('-')) {
      // The first plain argument is the command, even when it follows "--"; later ones are its
      // operands.
      if (!command) {
        auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [&](const CommandName& c) { return c.name == a; });
        if (it == kCommands.end()) return Fail("unknown command '" + a + "' (see --help)");
        command = it->command;
      } else {
        positional.push_back(a);
      }
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    const OptionSpec* option = nullptr;
    std::optional<std::string> value;
    if (a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      // Only the first '=' splits, so the value may contain more of them. "--accept=text/plain"
      // gives the name "accept" and the value "text/plain".
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
      for (const OptionSpec& s : kOptions) {
        if (s.name == name) option = &s;
      }
    } else if (a.size() == 2) {
      for (const OptionSpec& s : kOptions) {
        if (s.short_name != 0 && s.short_name == a[1]) option = &s;
      }
    }
    if (option == nullptr) return Fail("unknown option '" + a + "' (see --help)");
    if (option->takes_value && !value) {
      if (i + 1 >= args.size()) return Fail("option '" + a + "' needs a value");
      // The next argument is taken whatever it looks like, so "--offset -1" reaches ParseOffset
      // and gets its specific error. Advancing i keeps it from being read again.
      value = args[++i];
    } else if (!option->takes_value && value) {
      return Fail("option --" + std::string(option->name) + " takes no value");
    }
    // The pointer refers to an entry of the static table, so it stays valid.
    given.emplace_back(option, value.value_or(""));
  }

  o.command = command.value_or(Command::kHelp);
  auto asked = [&given](std::string_view name) {
    return std::any_of(given.begin(), given.end(),
                       [name](const auto& g) { return g.first->name == name; });
  };
  // Help comes before the checks on commands and operands, so "solve --help" works without a
  // problem file. Errors from the splitting loop, such as an unknown option, still win.
  if (asked("help")) {
    o.command = Command::kHelp;
    return o;
  }
  if (asked("version")) {
    // Tests the optional rather than o.command, which already holds the fallback kHelp when no
    // command was given.
    if (command) {
      return Fail("--version takes no command (give --server to ask a server for its version too)");
    }
    o.command = Command::kClientVersion;
  }
  if (o.command == Command::kHelp) return o;

  for (const auto& [option, value] : given) {
    // For example, --offset carries only the kLog bit, 64, and submit is 2; the two share no bit,
    // so the option is refused.
    if ((option->commands & Bit(o.command)) == 0) {
      if (o.command == Command::kClientVersion) {
        return Fail("option --" + std::string(option->name) + " does not apply to --version");
      }
      return Fail("option --" + std::string(option->name) + " does not apply to the " +
                  CommandText(o.command) + " command");
    }
    if (Result<void> r = CheckHeaderValue(option->name, value); !r) return Fail(r.error());
    if (option->apply != nullptr) {
      if (Result<void> r = option->apply(parsed, value); !r) return Fail(r.error());
    }
  }
  // Only --content-type sets it before the problem file's name is looked at.
  const bool content_type_given = !o.content_type.empty();

  Result<ServerUrl> server = ParseServerUrl(parsed.server_text);
  if (!server) return Fail(server.error());
  o.server = *server;
  // --token already went through CheckHeaderValue in the loop above. The variable did not, so it
  // gets its own check and a message that does not present it as an option.
  if (parsed.token) {
    o.access_token = *parsed.token;
  } else if (env_token != nullptr) {
    o.access_token = env_token;
    if (Result<void> r = CheckHeaderValue(kAccessTokenVariable, o.access_token); !r) {
      return Fail("the variable " + std::string(kAccessTokenVariable) +
                  " holds a control character");
    }
  }

  const std::string name = CommandText(o.command);
  switch (o.command) {
    case Command::kSubmit:
    case Command::kSolve:
    case Command::kStream:
    case Command::kBackground:
      // Never true for submit, whose bit is missing from the mask of --job.
      if (!o.job_token.empty()) {
        if (!positional.empty()) {
          return Fail("the " + name + " command takes either a problem file or --job, not both");
        }
        // Both settings describe the upload, and with --job nothing is uploaded.
        if (content_type_given || !o.solver_version.empty()) {
          return Fail("--content-type and --solver-version apply to an upload, not to --job");
        }
        break;
      }
      if (positional.size() != 1) {
        return Fail("the " + name + " command wants one problem file" +
                    (o.command == Command::kSubmit ? "" : " (or --job TOKEN)"));
      }
      o.problem_file = positional[0];
      // An explicit type skips the look at the name, so a file with an unknown extension can still
      // be sent.
      if (!content_type_given) {
        Result<std::string> ct = ContentTypeForFile(o.problem_file);
        if (!ct) return Fail(ct.error());
        o.content_type = *ct;
      }
      break;
    case Command::kSolution:
    case Command::kLog:
    case Command::kBreak:
      if (o.job_token.empty()) {
        if (positional.size() != 1) return Fail("the " + name + " command wants one job token");
        // Operands bypass the loop over the options, so a token given this way needs the same
        // check as one from --job.
        if (Result<void> r = CheckHeaderValue("job", positional[0]); !r) return Fail(r.error());
        o.job_token = positional[0];
      } else if (!positional.empty()) {
        return Fail("the " + name + " command takes one job token, given twice");
      }
      break;
    case Command::kVersion:
      if (!positional.empty()) return Fail("the version command takes no arguments");
      break;
    // No operands can be left here: they need a command before them, and --version refuses one.
    // Help has already returned.
    case Command::kClientVersion:
    case Command::kHelp:
      break;
  }
  // The log stream is part of any streaming solve: "--stream wrn" ends up as log, wrn. If log was
  // named, the given order stays.
  if (o.command == Command::kStream &&
      std::find(o.streams.begin(), o.streams.end(), "log") == o.streams.end()) {
    o.streams.insert(o.streams.begin(), "log");
  }
  // A member of a local variable is not moved implicitly, hence the explicit move; o refers to the
  // same object and must not be used after it.
  return std::move(parsed.options);
}

// Written by hand, not generated from kOptions, so a change to the options, the formats, the
// default server or the poll interval has to be repeated here.
std::string UsageText() {
  return R"(Usage: orvane-client [options] COMMAND [arguments]

Commands:
  submit FILE            upload a problem; prints its job token
  solve FILE             upload and solve, waiting; writes the solution
  solve --job TOKEN      solve an uploaded job, waiting
  stream FILE            upload and solve, printing the solver log as it comes
  stream --job TOKEN     the same for an uploaded job
  background FILE        upload, solve in the background, follow the log by polling,
                         then fetch the solution (--no-wait: print the job token and stop)
  background --job TOKEN the same for an uploaded job
  solution TOKEN         fetch the solution of a finished job
  log TOKEN              print the solver log (--offset N to start later, --follow to poll
                         until the job is done)
  break TOKEN            ask a running job to stop
  version                print the server's version

Options:
  -s, --server URL         http:// or https:// address of the server
                           (default http://localhost:30080; a path is kept as a prefix)
  -t, --token TOKEN        access token (default: the variable ORVANE_ACCESS_TOKEN)
      --cacert FILE        trust the CA certificates in FILE for https
  -o, --output FILE        write the solution to FILE (default: standard output)
  -a, --accept TYPE        solution format, e.g. text/plain, application/json,
                           application/x-zelvik-task+zstd (default: text/plain when the
                           solution goes to a terminal, else the server's)
  -c, --content-type TYPE  the problem's format: a media type, or a short name such as mps,
                           lp+gzip (default: from the file name: .mps .lp .task .jtask .json
                           .b .opf .ptf .cbf, each optionally .gz or .zst)
      --solver-version V   ask for this solver version
  -j, --job TOKEN          act on an uploaded job
      --stream KIND        stream: also relay the msg, wrn or err stream (repeatable)
      --callback KIND      stream: ask for simple or values callbacks (repeatable)
      --progress           stream: show the progress line (elapsed time, nodes, incumbent,
                           bound, gap) even when standard error is not a terminal
      --no-progress        stream: no progress line, even on a terminal
      --offset N           log: start at byte N
  -f, --follow             log: poll until the job is done
      --no-wait            background: do not follow the job
      --poll-interval S    seconds between log polls (default 1)
  -h, --help               this text
      --version            print the client's version (with --server, the server's too)

The solver log goes to standard error while solving; on a terminal, stream also keeps a
progress line there. Exit status: 0 on success, 1 on any failure (including a solve that ends
without a solution, whatever the format asked for).
)";
}

}  // namespace orvane::client
