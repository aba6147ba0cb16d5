// Solver discovery and version selection.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>

#include "configuration/configuration.h"
#include "configuration/zelvikver.h"
#include "logging/serverlog.h"
#include "process/process.h"
#include "solverproto/vocabulary.h"
#include "utils/text.h"

namespace orvane::configuration {

namespace fs = std::filesystem;

// Where a solver distribution keeps its programs for this platform.
constexpr const char* kPlatformFolder = "linux64x86";
constexpr const char* kExeSuffix = "";
constexpr const char* kSearchCommand = "which";

std::string Ver3::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Rel);
}

int Ver3::Compare(const Ver3& o) const {
  auto c = *this <=> o;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

std::int32_t ReadPart(std::string_view digits) {
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<std::int32_t>(v);
}

size_t Digits(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  return j - i;
}

}  // namespace

Ver3 Ver3FromString(std::string_view s, std::int32_t dflt) {
  Ver3 v{dflt, dflt, dflt};
  std::int32_t* parts[] = {&v.Major, &v.Minor, &v.Rel};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '.' || Digits(s, i + 1) == 0) break;
      ++i;
    }
    size_t n = Digits(s, i);
    if (n == 0) break;
    *parts[k] = ReadPart(s.substr(i, n));
    i += n;
  }
  return v;
}

namespace {

// Runs a program with arguments and returns its standard output (and standard error when
// asked), or nothing when it cannot be started or ends with a failure status.
std::optional<std::string> RunCapture(const std::string& program,
                                      const std::vector<std::string>& args, bool with_stderr) {
  process::Options opts;
  opts.program = program;
  opts.args = args;
  opts.search_path = true;
  opts.stdin_mode = process::Stdio::kNull;
  opts.stderr_mode = with_stderr ? process::Stdio::kToStdout : process::Stdio::kNull;
  auto out = process::Run(std::move(opts));
  if (!out || !out->status.Success()) return std::nullopt;
  return out->out;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool Configuration::DetectZelvik() {
  return DetectZelvik([](const std::string& program) {
    return RunCapture(program, {solverproto::kOptVersion}, false);
  });
}

bool Configuration::DetectZelvik(const VersionProbe& probe) {
  auto& p = Paths;
  if (p.Zelvik.empty()) {
    if (auto found = RunCapture(kSearchCommand, {std::string("zelvikpipe") + kExeSuffix}, false)) {
      // Several matches come one per line; the first one counts.
      std::string_view trimmed = utils::TrimSpace(*found);
      trimmed = trimmed.substr(0, trimmed.find('\n'));
      if (!trimmed.empty()) p.Zelvik.push_back(fs::path(trimmed).parent_path().string());
    }
    const char* home = std::getenv("HOME");
    std::error_code ec;
    if (home != nullptr && *home != '\0' && fs::is_directory(fs::path(home) / "zelvik", ec)) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(fs::path(home) / "zelvik", ec))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      static const std::regex kMajorMinor("^[0-9]+\\.[0-9]+$");
      for (const auto& name : names) {
        if (!std::regex_match(name, kMajorMinor) ||
            !fs::is_directory(fs::path(home) / "zelvik" / name, ec))
          continue;
        logging::Debugf("DetectZelvik() check %s/zelvik/%s\n", home, name);
        fs::path candidate =
            fs::path(home) / "zelvik" / name / "tools" / "platform" / kPlatformFolder / "bin";
        if (IsFile(candidate / (std::string("zelvikpipe") + kExeSuffix))) {
          logging::Debugf("DetectZelvik()     -> %s\n", candidate.string());
          p.Zelvik.push_back(candidate.string());
        }
      }
    }
  }

  p.ZelvikDict.clear();
  p.ZelvikDict2.clear();
  p.ZelvikVers.clear();
  p.ZelvikDfltVer = {};
  bool have_default = false;
  static const std::regex kExact("^[0-9]+\\.[0-9]+\\.[0-9]+$");
  static const std::regex kFromTool("ZELVIK Version ([0-9]+\\.[0-9]+\\.[0-9]+)");
  for (const auto& dir : p.Zelvik) {
    fs::path pipe = fs::path(dir) / (std::string("zelvikpipe") + kExeSuffix);
    fs::path resform = fs::path(dir) / (std::string("resform") + kExeSuffix);
    if (!IsFile(pipe) || !IsFile(resform)) continue;
    auto out = probe(pipe.string());
    if (!out) {
      logging::Warningf("Discard Zelvik: %s (does not run)", pipe.string());
      continue;
    }
    std::string version;
    if (!out->empty()) {
      if (!std::regex_match(*out, kExact)) {
        logging::Warningf("Discard '%s': Could not determine version", dir);
        continue;
      }
      version = *out;
    } else {
      auto tool = RunCapture((fs::path(dir) / (std::string("zelvik") + kExeSuffix)).string(),
                             {"--version"}, true);
      std::smatch m;
      if (!tool || !std::regex_search(*tool, m, kFromTool)) {
        logging::Warningf(
            "Discard '%s': Could not determine version using zelvik command line tool", dir);
        continue;
      }
      version = m[1];
    }
    Ver3 v = Ver3FromString(version, 0);
    p.ZelvikDict[v] = dir;
    logging::Debugf("Successfully configured: %s", dir);
    if (!have_default) {
      p.ZelvikDfltVer = v;
      have_default = true;
    }
  }
  for (const auto& [v, dir] : p.ZelvikDict) {
    p.ZelvikVers.push_back(v);
    p.ZelvikDict2.emplace(v.Short(), v);  // ascending: the first of a pair is the lowest
  }
  return !p.ZelvikDict.empty();
}

namespace {

// A version of one, two or three numbers, with the number of parts given.
struct PartialVer {
  Ver3 v;
  int parts = 0;
};

PartialVer ParsePartial(const std::string& text) {
  PartialVer out;
  out.v = Ver3FromString(text, 0);
  out.parts = 1 + static_cast<int>(std::count(text.begin(), text.end(), '.'));
  return out;
}

// The first version after everything the partial version names. Numbers are read up to the
// largest int32 (Ver3FromString): a part at that limit carries into the part before it, and
// after the largest version of all comes that version itself, which no installation reaches.
Ver3 Next(const PartialVer& p) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  Ver3 v = p.v;
  if (p.parts == 1) return v.Major < kMax ? Ver3{v.Major + 1, 0, 0} : Ver3{kMax, kMax, kMax};
  if (p.parts == 2) return v.Minor < kMax ? Ver3{v.Major, v.Minor + 1, 0} : Next({v, 1});
  return v.Rel < kMax ? Ver3{v.Major, v.Minor, v.Rel + 1} : Next({v, 2});
}

}  // namespace

std::optional<Ver3> PathsSettings::SelectZelvikVer(std::string_view request) const {
  if (request.empty()) {
    if (ZelvikDict.count(ZelvikDfltVer)) return ZelvikDfltVer;
    return std::nullopt;
  }
  // The regex engine recurses once per character, and the request comes from a client header
  // that may be tens of kilobytes long: a longer request than any version form needs is
  // refused before it could overflow the stack.
  constexpr size_t kMaxRequest = 128;
  if (request.size() > kMaxRequest) return std::nullopt;
  const std::string r(request);
  static const std::string kVer = "([0-9]+(?:\\.[0-9]+(?:\\.[0-9]+)?)?)";
  static const std::regex kExactForm("^\\s*" + kVer + "$");
  static const std::regex kCompareForm("^\\s*([<>]=?)?\\s*" + kVer);
  static const std::regex kIntervalForm("^\\s*(\\[|\\])\\s*" + kVer + "\\s*;\\s*" + kVer +
                                        "\\s*(\\[|\\])\\s*$");
  std::smatch m;
  if (std::regex_match(r, m, kExactForm)) {
    PartialVer v = ParsePartial(m[1]);
    if (v.parts == 3) {
      if (ZelvikDict.count(v.v)) return v.v;
      return std::nullopt;
    }
    if (v.parts == 2) {
      auto it = ZelvikDict2.find(v.v.Short());
      if (it != ZelvikDict2.end()) return it->second;
    }
    return std::nullopt;
  }
  std::optional<Ver3> lower, upper;  // lower included, upper excluded
  if (std::regex_match(r, m, kIntervalForm)) {
    PartialVer a = ParsePartial(m[2]), b = ParsePartial(m[3]);
    lower = m[1] == "[" ? a.v : Next(a);
    upper = m[4] == "]" ? Next(b) : b.v;
  } else if (std::regex_search(r, m, kCompareForm) && m[1].matched) {
    PartialVer v = ParsePartial(m[2]);
    const std::string op = m[1];
    if (op == "<") upper = v.v;
    if (op == "<=") upper = Next(v);
    if (op == ">") lower = Next(v);
    if (op == ">=") lower = v.v;
  } else {
    return std::nullopt;
  }
  for (auto it = ZelvikVers.rbegin(); it != ZelvikVers.rend(); ++it) {
    if (lower && *it < *lower) continue;
    if (upper && !(*it < *upper)) continue;
    return *it;
  }
  return std::nullopt;
}

}  // namespace orvane::configuration
