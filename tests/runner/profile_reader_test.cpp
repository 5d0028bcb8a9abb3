/*
 * Tests the profile reader over in-memory text. ReadProfileString finds a key in a section under
 * its own rules for case, blanks, line ends, NUL bytes and byte-order marks, then cuts the value
 * or the default to a buffer size and strips enclosing quotes. ParseProfile returns every section
 * and key in file order with their line numbers, duplicates kept.
 */
#include "services/profile_reader.h"

#include <gtest/gtest.h>

namespace tarvolin {
namespace {

using namespace std::string_literals;

// The default is the word nofound so that a missing key can be told apart from an empty value; 300
// bytes is more than any lookup case needs.
std::string Read(std::string_view contents, const std::string& section, const std::string& key,
                 uint32_t bufferSize = 300) {
  return ReadProfileString(contents, section, key, "nofound", bufferSize);
}

struct Lookup {
  const char* what;
  std::string file;
  std::string section;
  std::string key;
  std::string expected;
};

class ProfileLookupTest : public ::testing::TestWithParam<Lookup> {};

TEST_P(ProfileLookupTest, AnswersAsTheWindowsReader) {
  const Lookup& c = GetParam();
  EXPECT_EQ(Read(c.file, c.section, c.key), c.expected) << c.what;
}

// Cases with a NUL inside use the s suffix, because a plain literal would end the std::string at
// the first zero byte. Folding touches only ASCII letters: '[' and '{' differ by 0x20 yet do not
// match. The blanks trimmed are space, tab, vertical tab, form feed and 0x1A, but not 0xA0.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileLookupTest,
    ::testing::Values(
        Lookup{"ASCII case", "[General]\nShow=1\n", "gENERAL", "SHOW", "1"},
        Lookup{"bytes above 127 match only themselves", "[\xe9t]\nk=1\n", "\xc9t", "k", "nofound"},
        Lookup{"letters only fold", "[a{]\nk=1\n", "a[", "k", "nofound"},
        Lookup{"blanks around names and values", " \t[ s ]\x0b\n\x1a k \f= \tv \x1a\n", "s", "k", "v"},
        Lookup{"the caller's names lose their blanks", "[s]\nk=1\n", " s\t", "\x1ak ", "1"},
        Lookup{"no-break space is no blank", "[s]\n\xa0k=1\n", "s", "k", "nofound"},
        Lookup{"blanks inside a value stay", "[s]\nk=a \t b\n", "s", "k", "a \t b"},
        Lookup{"CR alone ends a line", "[s]\rk=1\r", "s", "k", "1"},
        Lookup{"CR LF", "[s]\r\nk=1\r\n", "s", "k", "1"},
        Lookup{"no final line end", "[s]\nk=last", "s", "k", "last"},
        Lookup{"first section of a name wins", "[s]\na=1\n[S]\nb=2\n", "s", "b", "nofound"},
        Lookup{"first key of a name wins", "[s]\nk=1\nK=2\n", "s", "k", "1"},
        Lookup{"a key without = has no value", "[s]\nk\nk=1\n", "s", "k", "nofound"},
        Lookup{"value after the first =", "[s]\nk = =v\n", "s", "k", "=v"},
        Lookup{"; starts a key of its own", "[s]\n;k=1\n", "s", "k", "nofound"},
        Lookup{"; key is found by its name", "[s]\n;k=1\n", "s", ";k", "1"},
        Lookup{"# is no comment", "[s]\n#k=1\n", "s", "#k", "1"},
        Lookup{"; inside a value stays", "[s]\nk=a ;b\n", "s", "k", "a ;b"},
        Lookup{"keys before any section", "x=1\n[s]\n", "", "x", "1"},
        Lookup{"[] repeats the leading section", "[]\nx=1\n", "", "x", "nofound"},
        Lookup{"[ without ] is a key", "[s]\n[t\nk=1\n", "s", "k", "1"},
        Lookup{"name up to the last ]", "[a]b]\nk=1\n", "a]b", "k", "1"},
        Lookup{"text after ] is ignored", "[a] x\nk=1\n", "a", "k", "1"},
        Lookup{"empty key name", "[s]\n = v\n", "s", "", "v"},
        Lookup{"NUL ends a value", "[s]\nk=a\0b\n"s, "s", "k", "a"},
        Lookup{"NUL ends a key name", "[s]\nk\0x=1\n"s, "s", "k", "1"},
        Lookup{"NUL after blanks keeps them", "[s]\nk=a \0\n"s, "s", "k", "a "},
        Lookup{"NUL ends a section name", "[t\0x]\nk=1\n"s, "t", "k", "1"},
        Lookup{"UTF-8 mark hides the first header", "\xef\xbb\xbf[s]\nk=1\n", "s", "k", "nofound"},
        Lookup{"UTF-8 mark: later headers are found", "\xef\xbb\xbf[s]\n[t]\nk=1\n", "t", "k", "1"},
        Lookup{"UTF-16 LE", "\xff\xfe[\0s\0]\0\n\0k\0=\0\xe9\0\xac\x20\x00\x4e\n\0"s, "s", "k", "\xe9\x80?"},
        Lookup{"UTF-16 BE", "\xfe\xff\0[\0s\0]\0\n\0k\0=\0v"s, "s", "k", "v"},
        Lookup{"UTF-16 without a mark is bytes", "[\0s\0]\0\n\0k\0=\0v\0"s, "s", "k", "nofound"}));

struct Cut {
  std::string text;  // a value, or the default when it starts with "default:"
  uint32_t bufferSize;
  std::string expected;
};

class ProfileBufferTest : public ::testing::TestWithParam<Cut> {};

TEST_P(ProfileBufferTest, CutsToTheBuffer) {
  const Cut& c = GetParam();
  const std::string prefix = "default:";
  // rfind at position 0 tests for the prefix; in that branch the section holds no key, so the
  // reader answers with the default.
  std::string answer =
      c.text.rfind(prefix, 0) == 0
          ? ReadProfileString("[s]\n", "s", "k", c.text.substr(prefix.size()), c.bufferSize)
          : ReadProfileString("[s]\nk=" + c.text + "\n", "s", "k", "nofound", c.bufferSize);
  EXPECT_EQ(answer, c.expected) << c.text << " in " << c.bufferSize;
}

// A buffer of n bytes returns at most n minus 1: abcdef in 6 gives abcde, and 0 or 1 give an empty
// result. Quotes go only when the first and last bytes are the same quote character, so a value
// opening with a double quote and closing with a single one stays whole.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ProfileBufferTest,
    ::testing::Values(Cut{"abcdef", 0, ""}, Cut{"abcdef", 1, ""}, Cut{"abcdef", 2, "a"},
                      Cut{"abcdef", 6, "abcde"}, Cut{"abcdef", 7, "abcdef"},
                      Cut{std::string(400, 'x'), 300, std::string(299, 'x')},
                      // Enclosing quotes go; an inner part that just fills the
                      // room loses its last byte as well.
                      Cut{"\"abc\"", 300, "abc"}, Cut{"'abc'", 6, "abc"}, Cut{"\"abc\"", 5, "abc"},
                      Cut{"\"abc\"", 4, "ab"}, Cut{"\"abc\"", 3, "ab"}, Cut{"\"abc\"", 2, "a"},
                      Cut{"\"\"", 2, ""}, Cut{"\"", 300, "\""}, Cut{"\"abc'", 300, "\"abc'"},
                      Cut{"'\"x\"'", 300, "\"x\""}, Cut{"\"a\" \"b\"", 300, "a\" \"b"},
                      Cut{"\"a\0\""s, 300, "\"a"},
                      // The default: trailing spaces (not tabs) go, all but its
                      // first byte; then quotes and cuts as for a value.
                      Cut{"default:nofound", 4, "nof"}, Cut{"default:d  ", 300, "d"},
                      Cut{"default:d\t", 300, "d\t"}, Cut{"default:   ", 300, " "},
                      Cut{"default:", 300, ""}, Cut{"default:\"d\" ", 300, "d"},
                      Cut{"default:\"abc\"", 4, "ab"}, Cut{"default:abc", 0, ""}));

TEST(ProfileParseTest, SectionsAndKeysWithTheirLinesDuplicatesKept) {
  std::vector<ProfileSection> sections = ParseProfile(
      "lead=0\r\n"
      "[general]\r\n"
      "\r\n"
      " show = \"1\" \r\n"
      "bare\n"
      "[General]\r"
      "show=2");
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "");
  EXPECT_EQ(sections[0].line, 0);
  ASSERT_EQ(sections[0].keys.size(), 1u);
  EXPECT_EQ(sections[1].name, "general");
  EXPECT_EQ(sections[1].line, 2);
  ASSERT_EQ(sections[1].keys.size(), 2u);
  EXPECT_EQ(sections[1].keys[0].name, "show");
  // The parsed value keeps its quotes and loses only the blanks around it; the quotes are removed
  // only when ReadProfileString answers.
  EXPECT_EQ(sections[1].keys[0].value, "\"1\"");
  EXPECT_EQ(sections[1].keys[0].line, 4);
  EXPECT_EQ(sections[1].keys[1].name, "bare");
  // A line without = is kept as a key whose value is absent.
  EXPECT_FALSE(sections[1].keys[1].value.has_value());
  EXPECT_EQ(sections[2].name, "General");
  EXPECT_EQ(sections[2].line, 6);
  EXPECT_EQ(sections[2].keys[0].line, 7);
  // The section lookup ignores case, so GENERAL finds the first of the two sections and returns
  // its show value with the quotes removed.
  EXPECT_EQ(Read("lead=0\r\n[general]\r\nshow=\"1\"\r\n[General]\r\nshow=2", "GENERAL", "show"), "1");
}

}  // namespace
}  // namespace tarvolin
