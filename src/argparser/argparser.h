// The command-line parser: long options with optional short forms, typed entries that store
// what they parse, positional arguments, one repeated positional whose entries a factory makes
// on demand, nested sub-commands, required arguments and a generated help text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"

namespace orvane::argparser {

// Error kinds; the texts name the offending word where there is one.
extern const ErrorKind UndefinedArgumentKind;
extern const ErrorKind NotEnoughArgumentsKind;
extern const ErrorKind RequiredArgumentNotProvidedKind;
extern const ErrorKind InvalidArgumentValueKind;
extern const ErrorKind DuplicateEntryKind;
extern const ErrorKind InvalidEntryKind;
extern const ErrorKind IncorrectNumberOfPositionalArgumentsKind;

Error UndefinedArgument(const std::string& word);
Error NotEnoughArguments(const std::string& word);
Error RequiredArgumentNotProvided(const std::string& name);
Error InvalidArgumentValue(const std::string& word);
Error DuplicateEntry();
Error InvalidEntry();
Error IncorrectNumberOfPositionalArguments();

class ArgEntry {
 public:
  virtual ~ArgEntry() = default;
  virtual bool IsSet() const = 0;
  // How many following words the entry consumes as an option (0 or 1).
  virtual int NArgs() const = 0;
  // Receives exactly NArgs() words (one word as a positional).
  virtual Result<void> Parse(std::span<const std::string> words) = 0;
};

struct BoolEntry : ArgEntry {
  bool Value = false;
  bool IsSet() const override { return Value; }
  int NArgs() const override { return 0; }
  Result<void> Parse(std::span<const std::string>) override;
};

struct IntEntry : ArgEntry {
  int Value = 0;
  bool set = false;
  bool IsSet() const override { return set; }
  int NArgs() const override { return 1; }
  Result<void> Parse(std::span<const std::string> words) override;
};

struct StringEntry : ArgEntry {
  std::string Value;
  bool set = false;
  bool IsSet() const override { return set; }
  int NArgs() const override { return 1; }
  Result<void> Parse(std::span<const std::string> words) override;
};

struct StringsEntry : ArgEntry {
  std::vector<std::string> Value;
  bool IsSet() const override { return !Value.empty(); }
  int NArgs() const override { return 1; }
  Result<void> Parse(std::span<const std::string> words) override;
};

struct ChoicesEntry : ArgEntry {
  std::vector<std::string> Choices;
  std::string Value;
  bool set = false;
  bool IsSet() const override { return set; }
  int NArgs() const override { return 1; }
  Result<void> Parse(std::span<const std::string> words) override;
};

struct Arg {
  std::shared_ptr<ArgEntry> arg;
  std::string name;  // long name without "--", or the positional's display name
  std::string doc;
  std::string short_;  // without its "-"
  bool required = false;
};

using EntryFactory = std::function<Result<std::shared_ptr<ArgEntry>>(int index)>;

class ArgParser {
 public:
  explicit ArgParser(std::string binname) : name_(std::move(binname)) {}
  ArgParser(const ArgParser&) = delete;
  ArgParser& operator=(const ArgParser&) = delete;

  // name: "--long"; short_name: "" or "-x...". InvalidEntry or DuplicateEntry leave the parser
  // unchanged.
  Result<void> AddArg(const std::string& name, const std::string& short_name,
                      std::shared_ptr<ArgEntry> entry, bool required, const std::string& doc);
  // A required positional makes every positional before it required too.
  void AddPositional(const std::string& name, std::shared_ptr<ArgEntry> entry, bool required,
                     const std::string& doc);
  // Declares the repeated positional; a second declaration changes nothing.
  void AddNPositional(const std::string& name, EntryFactory factory, const std::string& doc);
  // Nullptr when the name is already a sub-command. The parser owns the sub-parser.
  ArgParser* AddSubparser(const std::string& name, const std::string& doc, bool* selected);

  // Parses the words (without the program name) and validates. --help/-h end the parse without
  // validating what came before; HelpRequested() then names the parser whose help was asked.
  Result<void> Parse(const std::vector<std::string>& words);
  // The parser (this one or an active sub-command) whose --help/-h the last Parse met, else
  // nullptr.
  const ArgParser* HelpRequested() const;
  // Writes the help text.
  bool Help(std::ostream& out) const;

  const std::string& name() const { return name_; }
  void set_doc(std::string doc) { doc_ = std::move(doc); }
  ArgParser* subparser() const { return subparser_; }

 private:
  Result<void> parseFrom(const std::vector<std::string>& words, size_t i);
  Result<void> parsePositional(const std::string& word);
  Result<void> validate() const;
  const Arg* findLong(const std::string& name) const;
  const Arg* findShort(const std::string& name) const;
  bool nameUsedBelow(const std::string& name) const;

  void summary(std::vector<std::string>& elems) const;
  void details(std::ostream& out, const std::string& indent) const;

  std::string name_;
  std::string doc_;
  std::map<std::string, Arg> entries_;
  std::map<std::string, std::string> shorts_;
  std::map<std::string, std::unique_ptr<ArgParser>> subparsers_;
  ArgParser* parent_ = nullptr;
  ArgParser* subparser_ = nullptr;
  size_t nreqpositional_ = 0;
  size_t nparsedpositional_ = 0;
  std::vector<Arg> positional_;
  std::string repentryname_;
  std::string repentrydoc_;
  EntryFactory repentryfactory_;
  bool* selected_ = nullptr;
  bool help_requested_ = false;
};

}  // namespace orvane::argparser
