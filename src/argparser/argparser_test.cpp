/*
 * Runs word lists through a parser tree and reads the outcome from entry objects the tests still
 * hold. Entries are shared pointers, so the parser writes into the same objects the assertions
 * inspect, and sub-commands report their selection through bool flags. Parsing leaves its results
 * in those entries, so a scenario starts from a fresh Fixture instead of reusing one. Later tests
 * cover registration rules, required arguments, the exact help layout and which parser a help
 * request belongs to.
 */
#include "argparser/argparser.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane::argparser {
namespace {

// A command line shaped like the server's: options, repeated overrides, two sub-commands.
struct Fixture {
  ArgParser top{"prog"};
  std::shared_ptr<IntEntry> port = std::make_shared<IntEntry>();
  std::shared_ptr<BoolEntry> debug = std::make_shared<BoolEntry>();
  std::shared_ptr<BoolEntry> profile = std::make_shared<BoolEntry>();
  std::shared_ptr<StringsEntry> paths = std::make_shared<StringsEntry>();
  std::vector<std::shared_ptr<StringEntry>> overrides;
  bool version_selected = false;
  bool write_selected = false;
  std::shared_ptr<ChoicesEntry> format = std::make_shared<ChoicesEntry>();
  std::shared_ptr<StringEntry> file = std::make_shared<StringEntry>();
  ArgParser* version = nullptr;

  Fixture() {
    EXPECT_TRUE(top.AddArg("--port", "-p", port, false, "Serve on port"));
    EXPECT_TRUE(top.AddArg("--debug", "-d", debug, false, "Enable debugging"));
    EXPECT_TRUE(top.AddArg("--profile", "-F", profile, false, "Profiling"));
    EXPECT_TRUE(top.AddArg("--path", "-M", paths, false, "A path.\nMay repeat."));
    // The factory supplies a new entry for a repeated positional and keeps a second reference in
    // overrides, where the tests read it. It captures this, so a Fixture must stay where it was
    // built: a copy's factory would still append to the original's list.
    top.AddNPositional(
        "KEY=VALUE",
        [this](int) -> Result<std::shared_ptr<ArgEntry>> {
          overrides.push_back(std::make_shared<StringEntry>());
          return std::shared_ptr<ArgEntry>(overrides.back());
        },
        "Overrides");
    version = top.AddSubparser("version", "Print version", &version_selected);
    // The value set here is the default that remains when --format is absent. Choices are matched
    // with case, which is why the Errors table expects JSON to be refused.
    format->Choices = {"plain", "json", "full"};
    format->Value = "plain";
    // The short name -F is also the parent's --profile. That is accepted because short names are
    // not compared between a parser and its sub-commands, and the position on the command line
    // decides which one is meant.
    EXPECT_TRUE(version->AddArg("--format", "-F", format, false, "Format"));
    ArgParser* write = top.AddSubparser("write-config", "Write configuration", &write_selected);
    write->AddPositional("FILENAME", file, false, "Target file");
  }
};

TEST(ArgParser, ParsesOptionsPositionalsAndSubcommands) {
  Fixture f;
  // One line mixes both value forms, --port=8080 and -M a, with a repeated option, a positional
  // and a sub-command. The word x=1 has no leading dash, so its equals sign does not make it an
  // option.
  ASSERT_TRUE(f.top.Parse(
      {"--port=8080", "-M", "a", "--path", "b", "x=1", "-F", "version", "-F", "json", "-d"}));
  EXPECT_EQ(f.port->Value, 8080);
  EXPECT_TRUE(f.profile->Value);       // -F before the sub-command is the parent's option
  EXPECT_EQ(f.format->Value, "json");  // after it, the sub-command's own
  EXPECT_TRUE(f.debug->Value);         // parent options still apply after the sub-command
  EXPECT_EQ(f.paths->Value, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(f.overrides.size(), 1u);
  EXPECT_EQ(f.overrides[0]->Value, "x=1");
  EXPECT_TRUE(f.version_selected);
  EXPECT_FALSE(f.write_selected);
}

TEST(ArgParser, EqualsFormAndDoubleDash) {
  {
    Fixture f;
    // Only the first equals sign splits the word: --debug=y=2 becomes --debug and y=2. A bool
    // option takes no value, so y=2 is then read as a positional, while --port would have consumed
    // it.
    ASSERT_TRUE(f.top.Parse({"--port", "9", "--debug=y=2"}));
    EXPECT_EQ(f.port->Value, 9);
    EXPECT_TRUE(f.debug->Value);
    ASSERT_EQ(f.overrides.size(), 1u);  // --flag=x leaves x as a word of its own
    EXPECT_EQ(f.overrides[0]->Value, "y=2");
  }
  {
    Fixture f;
    auto r = f.top.Parse({"--port="});
    ASSERT_FALSE(r);  // the empty word is handed to the option
    EXPECT_EQ(r.error().text(), "Invalid argument value ''");
  }
  {
    Fixture f;
    // After a bare double dash the remaining words are plain positionals, so --port is not an
    // option here and version does not select the sub-command. Both end up in overrides.
    ASSERT_TRUE(f.top.Parse({"--", "--port", "version"}));
    ASSERT_EQ(f.overrides.size(), 2u);
    EXPECT_EQ(f.overrides[1]->Value, "version");
    EXPECT_FALSE(f.version_selected);
  }
}

TEST(ArgParser, Errors) {
  struct Case {
    std::vector<std::string> words;
    const ErrorKind* kind;
    std::string text;
  };
  // 2147483648 is one more than a 32-bit int can hold, and 12a fails because the whole word must
  // be a number. The version a=b row shows that the parent's repeated positional is no longer open
  // once a sub-command has started, unlike the parent's options. The write-config row has one word
  // more than its single FILENAME slot.
  const Case cases[] = {
      {{"--nope"}, &UndefinedArgumentKind, "Undefined argument '--nope'"},
      {{"-"}, &UndefinedArgumentKind, "Undefined argument '-'"},
      {{"-x"}, &UndefinedArgumentKind, "Undefined argument '-x'"},
      {{"--port"}, &NotEnoughArgumentsKind, "Not enough parameters for argument '--port'"},
      {{"-p", "2147483648"}, &InvalidArgumentValueKind, "Invalid argument value '2147483648'"},
      {{"-p", "12a"}, &InvalidArgumentValueKind, "Invalid argument value '12a'"},
      {{"version", "-F", "JSON"}, &InvalidArgumentValueKind, "Invalid argument value 'JSON'"},
      {{"version", "a=b"},
       &IncorrectNumberOfPositionalArgumentsKind,
       "Incorrect number of positional arguments"},
      {{"write-config", "a", "b"},
       &IncorrectNumberOfPositionalArgumentsKind,
       "Incorrect number of positional arguments"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.top.Parse(c.words);
    ASSERT_FALSE(r) << c.words[0];
    EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().text();
    EXPECT_EQ(r.error().text(), c.text);
  }
  Fixture f;
  // The word after -p is taken as its value even though it starts with a dash. The number is the
  // smallest 32-bit int, so the lower bound is accepted.
  ASSERT_TRUE(f.top.Parse({"-p", "-2147483648"}));
  EXPECT_EQ(f.port->Value, -2147483648);
}

TEST(ArgParser, RegistrationRules) {
  ArgParser p("p");
  auto e = [] { return std::make_shared<BoolEntry>(); };
  bool sel = false;
  ArgParser* sub = p.AddSubparser("sub", "", &sel);
  // A second sub-command with a name already taken yields a null pointer, not an error object, so
  // a caller has to test the pointer before adding arguments to it.
  EXPECT_EQ(p.AddSubparser("sub", "", &sel), nullptr);
  ASSERT_TRUE(sub->AddArg("--deep", "-d", e(), false, ""));
  EXPECT_TRUE(p.AddArg("--x", "", e(), false, ""));
  // The three refused forms are a long name with nothing after its dashes, a long name with a
  // single dash, and a short name written with two dashes.
  EXPECT_TRUE(p.AddArg("--", "", e(), false, "").error().Is(InvalidEntryKind));
  EXPECT_TRUE(p.AddArg("-y", "", e(), false, "").error().Is(InvalidEntryKind));
  EXPECT_TRUE(p.AddArg("--z", "--z", e(), false, "").error().Is(InvalidEntryKind));
  // Long names must be unique across a parser and its sub-commands, because parent options stay
  // usable after the sub-command word. The clash is found from either side: here the parent
  // repeats the child's name, and in the next check the child repeats the parent's.
  EXPECT_TRUE(p.AddArg("--deep", "", e(), false, "").error().Is(DuplicateEntryKind));
  EXPECT_TRUE(sub->AddArg("--x", "", e(), false, "").error().Is(DuplicateEntryKind));
  // A long name is also compared with the sub-command's short names, without the dashes: --d
  // collides with the -d that was registered along with --deep.
  EXPECT_TRUE(p.AddArg("--d", "", e(), false, "").error().Is(DuplicateEntryKind));
  EXPECT_TRUE(p.AddArg("--other", "-d", e(), false, ""));  // short names are not cross-checked
}

TEST(ArgParser, RequiredArguments) {
  ArgParser p("p");
  auto req = std::make_shared<StringEntry>();
  req->Value = "default";
  p.AddPositional("A", req, true, "");
  auto r = p.Parse({});
  ASSERT_FALSE(r);  // a default does not satisfy a required positional
  EXPECT_TRUE(r.error().Is(IncorrectNumberOfPositionalArgumentsKind));

  ArgParser q("q");
  ASSERT_TRUE(q.AddArg("--must", "", std::make_shared<StringEntry>(), true, ""));
  r = q.Parse({});
  ASSERT_FALSE(r);
  // The message gives the option's name without its dashes. A missing option is reported by name,
  // whereas a missing positional gives only the general count error above.
  EXPECT_EQ(r.error().text(), "Missing required argument 'must'");
}

TEST(ArgParser, HelpLayout) {
  Fixture f;
  std::ostringstream out;
  f.top.Help(out);
  // Options appear sorted by long name, not in the order the Fixture adds them. Descriptions start
  // two spaces after the longest left-hand text, --port, -p ARG here, and the second line of a
  // description is indented to the same column. A sub-command's block computes its own column, and
  // bool options show no ARG.
  EXPECT_EQ(out.str(),
            "Usage: prog [--debug|-d] [--path|-M] [--port|-p] [--profile|-F] [\n"
            "    KEY=VALUE... ] [ version [--format|-F] | write-config [ FILENAME ] ]\n"
            "\n"
            "    --debug, -d     Enable debugging\n"
            "    --path, -M ARG  A path.\n"
            "                    May repeat.\n"
            "    --port, -p ARG  Serve on port\n"
            "    --profile, -F   Profiling\n"
            "    KEY=VALUE...    Overrides\n"
            "\n"
            "    version\n"
            "        Print version\n"
            "\n"
            "        --format, -F ARG  Format\n"
            "    write-config\n"
            "        Write configuration\n"
            "\n"
            "        FILENAME  Target file\n");
}

// Help names the parser that was active where it stood; nothing is validated, so a command line
// missing its required parts still gets its help.
TEST(ArgParser, HelpRequestNamesTheActiveParser) {
  struct Case {
    std::vector<std::string> words;
    std::string parser;  // empty: no help requested
  };
  // Words after the help flag are not checked: --bogus and the bad choice JSON would be errors on
  // their own, yet these rows parse. The last row has no help flag and expects a null pointer.
  const Case cases[] = {
      {{"a=1", "--help"}, "prog"},
      {{"-h", "--bogus"}, "prog"},
      {{"version", "-h"}, "version"},
      {{"version", "--help", "-F", "JSON"}, "version"},
      {{"write-config", "--help"}, "write-config"},
      {{"--port=8080", "version"}, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Parse reports success when help was requested, so a caller has to look at HelpRequested
    // before relying on the parsed values.
    ASSERT_TRUE(f.top.Parse(c.words)) << c.words.front();
    const ArgParser* help = f.top.HelpRequested();
    if (c.parser.empty()) {
      EXPECT_EQ(help, nullptr);
    } else {
      ASSERT_NE(help, nullptr) << c.parser;
      EXPECT_EQ(help->name(), c.parser);
    }
  }

  Fixture f;
  ASSERT_TRUE(f.top.Parse({"a=1", "--help"}));
  std::ostringstream top;
  f.top.HelpRequested()->Help(top);
  // The word a=1 was consumed before the help flag, so the usage line shows that positional once
  // and nests the repeating form inside it. A parser that has read no words prints just the
  // repeating form, as in HelpLayout.
  EXPECT_NE(top.str().find("[ KEY=VALUE [\n    KEY=VALUE... ] ]"), std::string::npos) << top.str();
}

}  // namespace
}  // namespace orvane::argparser
