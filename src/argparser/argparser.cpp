/*
 * Parses a command line by walking its words once and storing each value in the entry registered
 * for it. Options are looked up in the current parser and then in its parents; a sub-command's
 * name hands all remaining words to its own parser, and control does not come back for more words.
 * Required arguments are checked only after the walk, along the chain of chosen parsers, and not
 * at all when help was asked for. Arguments and sub-commands must therefore be declared before
 * Parse. Help builds its text from the same declarations.
 */
#include "argparser/argparser.h"

#include <charconv>

namespace orvane::argparser {

const ErrorKind UndefinedArgumentKind{"UndefinedArgument"};
const ErrorKind NotEnoughArgumentsKind{"NotEnoughArguments"};
const ErrorKind RequiredArgumentNotProvidedKind{"RequiredArgumentNotProvided"};
const ErrorKind InvalidArgumentValueKind{"InvalidArgumentValue"};
const ErrorKind DuplicateEntryKind{"DuplicateEntry"};
const ErrorKind InvalidEntryKind{"InvalidEntry"};
const ErrorKind IncorrectNumberOfPositionalArgumentsKind{"IncorrectNumberOfPositionalArguments"};

Error UndefinedArgument(const std::string& word) {
  return Error(UndefinedArgumentKind, "Undefined argument '" + word + "'");
}
Error NotEnoughArguments(const std::string& word) {
  return Error(NotEnoughArgumentsKind, "Not enough parameters for argument '" + word + "'");
}
Error RequiredArgumentNotProvided(const std::string& name) {
  return Error(RequiredArgumentNotProvidedKind, "Missing required argument '" + name + "'");
}
Error InvalidArgumentValue(const std::string& word) {
  return Error(InvalidArgumentValueKind, "Invalid argument value '" + word + "'");
}
Error DuplicateEntry() { return Error(DuplicateEntryKind, "Duplicate entry"); }
Error InvalidEntry() { return Error(InvalidEntryKind, "Invalid entry"); }
Error IncorrectNumberOfPositionalArguments() {
  return Error(IncorrectNumberOfPositionalArgumentsKind,
               "Incorrect number of positional arguments");
}

// Takes no word as an option and ignores the one it would get as a positional; being named is
// enough.
Result<void> BoolEntry::Parse(std::span<const std::string>) {
  Value = true;
  return {};
}

Result<void> IntEntry::Parse(std::span<const std::string> words) {
  const std::string& w = words[0];
  std::string_view digits = w;
  // from_chars accepts a minus but no plus, so one leading plus is removed first. "+7" gives 7,
  // while "+-7" must be refused separately below, since the rest, "-7", would parse.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The empty test comes first and protects the reads of w[0] and digits[0]. "12x" fails because
  // parsing stops before the x, and a number too large for int fails through ec. Value is assigned
  // only after these checks, so a bad word leaves the earlier value in place.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (w[0] == '+' && digits[0] == '-'))
    return Fail(InvalidArgumentValue(w));
  Value = v;
  set = true;
  return {};
}

Result<void> StringEntry::Parse(std::span<const std::string> words) {
  Value = words[0];
  set = true;
  return {};
}

// Each use of the option appends, so values add up in command-line order, where a StringEntry
// keeps only the last one.
Result<void> StringsEntry::Parse(std::span<const std::string> words) {
  Value.push_back(words[0]);
  return {};
}

// The comparison is exact, including letter case. With no choices every word is refused.
Result<void> ChoicesEntry::Parse(std::span<const std::string> words) {
  for (const auto& c : Choices) {
    if (c == words[0]) {
      Value = words[0];
      set = true;
      return {};
    }
  }
  return Fail(InvalidArgumentValue(words[0]));
}

// Walking up the parents lets an option of the outer command also stand after the sub-command's
// name. The reverse does not hold: a sub-command's option is unknown before its name has been
// read.
const Arg* ArgParser::findLong(const std::string& name) const {
  for (const ArgParser* p = this; p != nullptr; p = p->parent_) {
    auto it = p->entries_.find(name);
    if (it != p->entries_.end()) return &it->second;
  }
  return nullptr;
}

const Arg* ArgParser::findShort(const std::string& name) const {
  for (const ArgParser* p = this; p != nullptr; p = p->parent_) {
    auto it = p->shorts_.find(name);
    // shorts_ holds only the long name, and AddArg writes the entry before the short form, so at()
    // finds it.
    if (it != p->shorts_.end()) return &p->entries_.at(it->second);
  }
  return nullptr;
}

// Looks through this parser and all its sub-commands, because a name declared here would also be
// visible from each of them. Together with AddArg's walk up the parents it compares a new long
// name with the names on every chain it can be looked up from; sibling sub-commands may use the
// same long name.
bool ArgParser::nameUsedBelow(const std::string& name) const {
  if (entries_.count(name) || shorts_.count(name)) return true;
  for (const auto& [_, sub] : subparsers_)
    if (sub->nameUsedBelow(name)) return true;
  return false;
}

Result<void> ArgParser::AddArg(const std::string& name, const std::string& short_name,
                               std::shared_ptr<ArgEntry> entry, bool required,
                               const std::string& doc) {
  // A bare "--" is refused, as parseFrom reads it as the end of the options. The short form needs
  // a character after its first one, and that character may not be a dash.
  if (name.size() <= 2 || name.compare(0, 2, "--") != 0) return Fail(InvalidEntry());
  if (!short_name.empty() && (short_name.size() < 2 || short_name[1] == '-'))
    return Fail(InvalidEntry());
  std::string lname = name.substr(2);
  if (nameUsedBelow(lname)) return Fail(DuplicateEntry());
  for (const ArgParser* p = parent_; p != nullptr; p = p->parent_)
    if (p->entries_.count(lname) || p->shorts_.count(lname)) return Fail(DuplicateEntry());
  std::string sname = short_name.empty() ? "" : short_name.substr(1);
  entries_[lname] = Arg{std::move(entry), lname, doc, sname, required};
  if (!sname.empty()) shorts_[sname] = lname;
  return {};
}

void ArgParser::AddPositional(const std::string& name, std::shared_ptr<ArgEntry> entry,
                              bool required, const std::string& doc) {
  positional_.push_back(Arg{std::move(entry), name, doc, "", required});
  // The count reaches up to this positional, not just to the number of required ones: an optional
  // A followed by a required B gives 2, so A is needed too.
  if (required) nreqpositional_ = positional_.size();
}

void ArgParser::AddNPositional(const std::string& name, EntryFactory factory,
                               const std::string& doc) {
  if (repentryfactory_) return;
  repentryname_ = name;
  repentrydoc_ = doc;
  repentryfactory_ = std::move(factory);
}

ArgParser* ArgParser::AddSubparser(const std::string& name, const std::string& doc,
                                   bool* selected) {
  if (subparsers_.count(name)) return nullptr;
  // The map holds the sub-parser by pointer, so the returned raw pointer stays valid while further
  // sub-commands are added.
  auto sub = std::make_unique<ArgParser>(name);
  sub->doc_ = doc;
  sub->parent_ = this;
  sub->selected_ = selected;
  ArgParser* raw = sub.get();
  subparsers_[name] = std::move(sub);
  return raw;
}

// Declared positionals are filled first, in order; after them the factory makes one entry per
// word. Each new entry is appended to positional_, so the next word again finds none left and asks
// for another. The index counts the declared ones too: after two of them, the factory's first call
// gets 2.
Result<void> ArgParser::parsePositional(const std::string& word) {
  std::shared_ptr<ArgEntry> entry;
  if (nparsedpositional_ < positional_.size()) {
    entry = positional_[nparsedpositional_].arg;
  } else if (repentryfactory_) {
    auto made = repentryfactory_(static_cast<int>(nparsedpositional_));
    if (!made) return Fail(made.error());
    entry = *made;
    positional_.push_back(Arg{entry, repentryname_, repentrydoc_, "", false});
  } else {
    return Fail(IncorrectNumberOfPositionalArguments());
  }
  std::vector<std::string> one{word};
  if (auto r = entry->Parse(one); !r) return r;
  // Counted only after a successful parse, since validate compares this number with the required
  // count.
  ++nparsedpositional_;
  return {};
}

Result<void> ArgParser::parseFrom(const std::vector<std::string>& words, size_t i) {
  while (i < words.size()) {
    const std::string& word = words[i];
    if (word == "--") {
      // Everything after "--" is positional for this parser, even words that start with a dash or
      // name a sub-command.
      for (++i; i < words.size(); ++i)
        if (auto r = parsePositional(words[i]); !r) return r;
      return {};
    }
    if (!word.empty() && word[0] == '-') {
      const Arg* arg = nullptr;
      // Any following word may serve as a value, even one with a dash: "--count -5" gives the
      // entry "-5". As a positional, "-5" needs a "--" before it, and so does a lone "-".
      std::vector<std::string> avail(words.begin() + static_cast<long>(i) + 1, words.end());
      bool injected = false;  // "--name=value": value is the first word available
      if (word.size() > 2 && word[1] == '-') {
        std::string lname = word.substr(2);
        // The whole word is tried before the built-in help and before splitting at "=", so a
        // declared "--help" or "-h" replaces the built-in one.
        arg = findLong(lname);
        if (arg == nullptr) {
          if (lname == "help") {
            help_requested_ = true;
            return {};
          }
          // Only the first "=" splits: "--a=b=c" gives a the value "b=c", and "--a=" an empty one.
          // Short options are not split this way.
          size_t eq = lname.find('=');
          if (eq != std::string::npos) {
            arg = findLong(lname.substr(0, eq));
            if (arg != nullptr) {
              avail.insert(avail.begin(), lname.substr(eq + 1));
              injected = true;
            }
          }
        }
      } else {
        arg = findShort(word.substr(1));
        if (arg == nullptr && word == "-h") {
          help_requested_ = true;
          return {};
        }
      }
      if (arg == nullptr) return Fail(UndefinedArgument(word));
      const size_t n = static_cast<size_t>(arg->arg->NArgs());
      if (avail.size() < n) return Fail(NotEnoughArguments(word));
      if (auto r = arg->arg->Parse(std::span<const std::string>(avail.data(), n)); !r) return r;
      // An injected value came from the option's own word, so it is not counted again: "--n 5"
      // moves on by 2 words, "--n=5" by 1.
      i += 1 + (injected ? (n > 0 ? n - 1 : 0) : n);
      if (injected && n == 0) {
        // "--flag=x": the flag is set and x stands as the next word on its own.
        std::vector<std::string> rest{avail[0]};
        rest.insert(rest.end(), words.begin() + static_cast<long>(i), words.end());
        return parseFrom(rest, 0);
      }
      continue;
    }
    auto sub = subparsers_.find(word);
    // Sub-commands are tested before positionals, so a positional that equals a sub-command's name
    // can only be given after "--". The selected flag is set before the sub-command's own words
    // are parsed and stays true if they fail.
    if (sub != subparsers_.end()) {
      subparser_ = sub->second.get();
      if (subparser_->selected_ != nullptr) *subparser_->selected_ = true;
      return subparser_->parseFrom(words, i + 1);
    }
    if (auto r = parsePositional(word); !r) return r;
    ++i;
  }
  return {};
}

// Runs after all words are read, so an outer required option given after the sub-command still
// counts. Only the chosen sub-command is followed; required options of the others do not matter.
Result<void> ArgParser::validate() const {
  for (const auto& [name, arg] : entries_)
    if (arg.required && !arg.arg->IsSet()) return Fail(RequiredArgumentNotProvided(name));
  if (nparsedpositional_ < nreqpositional_) return Fail(IncorrectNumberOfPositionalArguments());
  if (subparser_ != nullptr) return subparser_->validate();
  return {};
}

Result<void> ArgParser::Parse(const std::vector<std::string>& words) {
  if (auto r = parseFrom(words, 0); !r) return r;
  // Asking for help must work without the required arguments, so validation is skipped. A wrong
  // word before the help option has already failed above.
  if (HelpRequested() != nullptr) return {};
  return validate();
}

const ArgParser* ArgParser::HelpRequested() const {
  for (const ArgParser* p = this; p != nullptr; p = p->subparser_) {
    if (p->help_requested_) return p;
  }
  return nullptr;
}

// Collects separate pieces rather than one string, so that Help can break lines between them.
void ArgParser::summary(std::vector<std::string>& elems) const {
  for (const auto& [name, arg] : entries_) {
    std::string text = "--" + name + (arg.short_.empty() ? "" : "|-" + arg.short_);
    elems.push_back(arg.required ? text : "[" + text + "]");
  }
  for (size_t k = 0; k < nreqpositional_ && k < positional_.size(); ++k)
    elems.push_back(positional_[k].name);
  size_t optional = 0;
  // Each optional positional opens a bracket that closes only after the last one, since a later
  // one can be given only with those before it. Required IN, optional A and B and repeated F read
  // "IN [ A [ B [ F... ] ] ]".
  for (size_t k = nreqpositional_; k < positional_.size(); ++k, ++optional) {
    elems.push_back("[");
    elems.push_back(positional_[k].name);
  }
  if (repentryfactory_) {
    elems.push_back("[");
    elems.push_back(repentryname_ + "...");
  }
  for (size_t k = 0; k < optional; ++k) elems.push_back("]");
  if (repentryfactory_) elems.push_back("]");
  if (!subparsers_.empty()) {
    elems.push_back("[");
    bool first = true;
    for (const auto& [name, sub] : subparsers_) {
      if (!first) elems.push_back("|");
      first = false;
      elems.push_back(name);
      sub->summary(elems);
    }
    elems.push_back("]");
  }
}

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    // Without a further newline the length exceeds what is left, and substr cuts it to the end of
    // the text. A trailing newline yields a last empty line.
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

void ArgParser::details(std::ostream& out, const std::string& indent) const {
  if (!doc_.empty()) {
    for (const auto& line : SplitLines(doc_)) out << indent << line << "\n";
    out << "\n";
  }
  // Rows point at the doc texts inside the parser's own containers, which do not change while this
  // method runs.
  std::vector<std::pair<std::string, const std::string*>> rows;
  for (const auto& [name, arg] : entries_) {
    std::string label = "--" + name + (arg.short_.empty() ? "" : ", -" + arg.short_);
    for (int k = 0; k < arg.arg->NArgs(); ++k) label += " ARG";
    rows.emplace_back(label, &arg.doc);
  }
  for (const auto& arg : positional_) rows.emplace_back(arg.name, &arg.doc);
  if (repentryfactory_) rows.emplace_back(repentryname_ + "...", &repentrydoc_);
  size_t width = 0;
  // The widest label is needed before the first row is written, so that all texts start in one
  // column. Further lines of a text get a blank label of the same width.
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [label, doc] : rows) {
    if (doc->empty()) {
      out << indent << label << "\n";
      continue;
    }
    bool first = true;
    for (const auto& line : SplitLines(*doc)) {
      std::string head = first ? label : "";
      head.resize(width, ' ');
      out << indent << head << "  " << line << "\n";
      first = false;
    }
  }
  if (!subparsers_.empty()) {
    out << "\n";
    for (const auto& [name, sub] : subparsers_) {
      out << indent << name << "\n";
      sub->details(out, indent + "    ");
    }
  }
}

bool ArgParser::Help(std::ostream& out) const {
  std::vector<std::string> elems{"Usage:", name_};
  summary(elems);
  std::string line;
  bool first_line = true;
  auto flush = [&] {
    out << (first_line ? "" : "    ") << line << "\n";
    first_line = false;
    line.clear();
  };
  for (const auto& e : elems) {
    // The limit counts the pieces and their spaces but not the indent of continuation lines. A
    // line of 70 characters still takes a piece of 6 (70 + 1 + 6 = 77), while one of 7 starts a
    // new line. An overlong piece gets a line to itself.
    if (!line.empty() && line.size() + 1 + e.size() > 77) flush();
    line += (line.empty() ? "" : " ") + e;
  }
  if (!line.empty()) flush();
  out << "\n";
  details(out, "    ");
  // False when the stream has failed, for example because the output could not be written.
  return static_cast<bool>(out);
}

}  // namespace orvane::argparser
