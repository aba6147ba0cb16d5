// Loading a configuration as the command line does (defaults, then the file, then the override
// words), and the property that what write-config writes loads again to the same record.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "configuration/configfile.h"
#include "configuration/configuration.h"
#include "configuration/fields.h"
#include "fuzz/fuzz_support.h"
#include "utils/text.h"

namespace orvane::fuzz {

// Path lists expand glob patterns on the real file system. Patterns with many wildcards walk
// large trees (the operator's choice, not a fault) and would only make runs slow.
inline bool ManyWildcards(std::string_view text) {
  return std::count(text.begin(), text.end(), '*') + std::count(text.begin(), text.end(), '?') > 2;
}

// Relative paths in the file resolve against its directory, which does not exist.
inline constexpr const char* kConfigFileName = "/nonexistent-orvane-fuzz/etc/orvane.conf";

inline Result<configuration::Configuration> LoadConfig(
    const std::string& toml, std::map<std::string, std::string> overrides) {
  using namespace configuration;
  Configuration c;
  std::unique_ptr<ConfigFileStruct> file;
  if (!toml.empty()) {
    auto parsed = ConfigFileStruct::Parse(toml, kConfigFileName);
    if (!parsed) return Fail(parsed.error());
    file = std::make_unique<ConfigFileStruct>(std::move(*parsed));
    c.fileName = kConfigFileName;
  }
  std::vector<FieldNode> nodes = DescribeFields(c);
  if (auto r = rec_conf(file.get(), overrides, nodes, c, ""); !r) return Fail(r.error());
  if (!overrides.empty()) {
    return Fail(UnknownConfEntry(overrides.begin()->first, overrides.begin()->second));
  }
  return c;
}

// Whether the record holds only what its written form promises to read back: durations of
// whole seconds (the written form of others, "1.5µs" or "-5s", is for people) and texts that
// are UTF-8 (TOML strings cannot hold other bytes; override words can).
inline bool RoundTrips(configuration::Configuration& c) {
  using configuration::FieldNode;
  using configuration::Kind;
  std::function<bool(const std::vector<FieldNode>&)> walk = [&](const auto& nodes) {
    for (const FieldNode& n : nodes) {
      if (n.kind == Kind::kSection && !walk(n.children)) return false;
      if (n.kind == Kind::kDuration) {
        int64_t ns = std::get<configuration::Duration*>(n.storage)->count();
        if (ns < 0 || ns % 1'000'000'000 != 0) return false;
      }
      if (n.kind == Kind::kText && !utils::ValidUTF8(*std::get<std::string*>(n.storage))) {
        return false;
      }
      if (n.kind == Kind::kTextList) {
        for (const std::string& s : *std::get<std::vector<std::string>*>(n.storage)) {
          if (!utils::ValidUTF8(s)) return false;
        }
      }
    }
    return true;
  };
  return walk(configuration::DescribeFields(c));
}

// What write-config writes loads again. Loading resolves relative paths against the file's
// directory, so the first load may still change paths; from then on writing and loading
// change nothing.
inline void CheckWrittenConfigLoads(configuration::Configuration& c) {
  if (!RoundTrips(c)) return;
  std::string written = configuration::WriteConfig(c);
  for (int round = 0; round < 2; ++round) {
    Result<configuration::Configuration> again = LoadConfig(written, {});
    if (!again) std::fprintf(stderr, "%s\n%s\n", written.c_str(), again.error().text().c_str());
    Check(bool(again), "the written configuration loads");
    std::string rewritten = configuration::WriteConfig(*again);
    if (round == 1 && rewritten != written) {
      std::fprintf(stderr, "%s\n--- loads as ---\n%s\n", written.c_str(), rewritten.c_str());
    }
    Check(round == 0 || rewritten == written,
          "the written configuration loads to the same settings");
    written = std::move(rewritten);
  }
}

}  // namespace orvane::fuzz
