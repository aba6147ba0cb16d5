// Reading the configuration file and override words into the record, writing the record back
// as TOML, and the configuration help.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "argparser/argparser.h"
#include "configuration/configuration.h"
#include "configuration/fields.h"
#include "utils/result.h"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace orvane::configuration {

extern const ErrorKind MissingConfigFileErrorKind;
extern const ErrorKind ConfEntrySyntaxErrorKind;
extern const ErrorKind UnknownConfEntryKind;
extern const ErrorKind ConfEntryValueErrorKind;

Error MissingConfigFileError(const std::string& file);
Error ConfEntrySyntaxError(const std::string& word);
Error UnknownConfEntry(const std::string& key, const std::string& value);
Error ConfEntryValueError(const std::string& key, const std::string& value,
                          const std::string& expectation);

// One override word "KEY=VALUE" of the command line.
class ConfEntry : public argparser::ArgEntry {
 public:
  std::string key;
  std::string value;
  bool IsSet() const override { return true; }
  int NArgs() const override { return 1; }
  Result<void> Parse(std::span<const std::string> words) override;
};

// The parsed TOML file: a map from key to value, tables nested.
class ConfigFileStruct {
 public:
  ConfigFileStruct();
  ~ConfigFileStruct();
  ConfigFileStruct(ConfigFileStruct&&) noexcept;
  ConfigFileStruct& operator=(ConfigFileStruct&&) noexcept;

  // Parses TOML text; a syntax error names the file, line and column.
  static Result<ConfigFileStruct> Parse(const std::string& text, const std::string& file_name);
  const toml::table& table() const { return *table_; }
  // Removes a dotted key; does nothing when a table on the way is missing.
  void Delete(const std::string& key);

 private:
  std::unique_ptr<toml::table> table_;
};

// Fills the nodes (a section's fields) from the override map (consumed: every visited key is
// removed) or else from the file. Stops at the first error.
Result<void> rec_conf(const ConfigFileStruct* file, std::map<std::string, std::string>& overrides,
                      std::vector<FieldNode>& nodes, const Configuration& config,
                      const std::string& prefix);

// The record as a TOML document.
std::string WriteConfig(Configuration config);
// Same, with the two database passwords blanked (for the debug dump).
std::string WriteConfigWithoutPasswords(Configuration config);

// The configuration help text with the values in force.
void conf_help(Configuration& config, std::ostream& out);

}  // namespace orvane::configuration
