#include "database/models/username.h"

#include <gtest/gtest.h>

namespace orvane::models {
namespace {

TEST(NormalizeUsername, RefusesNamesThatHideOrDisguiseWhatTheySay) {
  const char* refused[] = {
      "",
      " ",
      "\u3000",             // ideographic space
      "\u00a0",             // no-break space alone
      "admin\u00a0",        // and after a name
      "ad\u2003min",        // em space
      "admin\u200b",        // zero-width space
      "\u200d",             // zero-width joiner
      "ad\u2060min",        // word joiner
      "\ufeffadmin",        // byte order mark
      "\u202eadmin",        // right-to-left override
      "admin\u2066",        // left-to-right isolate
      "\u200fadmin",        // right-to-left mark
      "\u061cadmin",        // Arabic letter mark
      "\u3164",             // Hangul filler
      "admin\ufe0f",        // variation selector
      "ad\u00admin",        // soft hyphen
      "admin\t",            // control
      "admin\u0085",        // next line
      "admin\u2028",        // line separator
      "\ue000admin",        // private use
      "admin\U000e0001",    // language tag
      " admin",             // space at the start
      "admin ",             // and at the end
      "\xc3\x28",           // not UTF-8
      "\xed\xa0\x80",       // a surrogate's encoding
      "admin\xef\xbf\xbf",  // noncharacter U+FFFF
  };
  for (const char* name : refused) {
    Result<std::string> r = NormalizeUsername(name);
    EXPECT_FALSE(r.has_value()) << "accepted: " << name;
    if (!r.has_value()) {
      EXPECT_TRUE(r.error().Is(ErrUnacceptableUsername)) << r.error().text();
    }
  }
  EXPECT_FALSE(NormalizeUsername(std::string(129, 'a')).has_value());
  EXPECT_TRUE(NormalizeUsername(std::string(128, 'a')).has_value());
}

TEST(NormalizeUsername, KeepsOrdinaryNamesInNormalFormC) {
  struct Case {
    const char* name;
    const char* normal;
  };
  const Case cases[] = {
      {"admin", "admin"},
      {"Ada Lovelace", "Ada Lovelace"},
      {"jos\u0065\u0301", "jos\u00e9"},  // e and a combining acute accent: é
      {"\u00c5ngstr\u00f6m", "\u00c5ngstr\u00f6m"},
      {"\u212bngstr\u00f6m", "\u00c5ngstr\u00f6m"},  // the Angstrom sign is a letter Å
      {"\u674e\u96f7", "\u674e\u96f7"},
      {"\u0645\u062d\u0645\u062f", "\u0645\u062d\u0645\u062f"},  // right-to-left script itself
      {"o'brien-2", "o'brien-2"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = NormalizeUsername(c.name);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.normal);
  }
}

TEST(UsernameSkeleton, NamesThatReadAlikeMeet) {
  struct Case {
    const char* a;
    const char* b;
    bool alike;
  };
  const Case cases[] = {
      {"admin", "\u0430dmin", true},            // Cyrillic a
      {"admin", "\u0430\u0501m\u0456n", true},  // Cyrillic a, komi de, i
      {"admin", "ADMIN", true},
      {"admin", "Admin", true},
      {"paypal", "p\u0430yp\u0430l", true},
      {"bob", "b\u03bfb", true},  // Greek omicron
      {"ada", "ad\u0251", true},  // Latin alpha
      {"alice", "bob", false},
      {"user1", "user2", false},
      {"jos\u00e9", "jose", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsernameSkeleton(c.a) == UsernameSkeleton(c.b), c.alike) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace orvane::models
