/*
 * Covers the registry probe. ParseRegistryReference splits a root\path[,value[,data]] text,
 * RegistryRootFromName maps the five full root names, and IsAcceptableRegistryText judges stored
 * bytes by their type and closing zeros. RegistryEntryExists combines these against a fake
 * registry, and the existence tests also check that no opened key is left open after any answer.
 */
#include "sequencer/registry_probe.h"

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace tarvolin {
namespace {

using testing::ScopedFakePlatform;
using Form = RegistryReference::Test;

// Builds a string of an exact length, so embedded zeros and the literal's own closing zero can be
// part of the data.
std::string Bytes(const char* text, size_t size) { return std::string(text, size); }

// Traced from the cases: the root ends at the first backslash and keeps its case and trailing
// blanks, and the path runs to the first comma. The value name loses leading blanks only and ends
// at the next comma, and the data is the rest with leading blanks dropped. An empty value name
// with no second comma leaves the Key form, while ,,text is Data with an empty name. Without a
// backslash the root is empty.
TEST(ParseRegistryReferenceTest, SplitsAtTheFirstCommaAndBackslashTrimmingOnlyStarts) {
  struct Case {
    const char* reference;
    Form test;
    const char* root;
    const char* path;
    const char* value;
    const char* data;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE", Form::Key, "HKEY_LOCAL_MACHINE", "SOFTWARE", "", ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE,", Form::Key, "HKEY_LOCAL_MACHINE", "SOFTWARE", "", ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE, \t ", Form::Key, "HKEY_LOCAL_MACHINE", "SOFTWARE", "", ""},
      {"HKEY_LOCAL_MACHINE\\", Form::Key, "HKEY_LOCAL_MACHINE", "", "", ""},
      {"HKEY_USERS\\.DEFAULT\\Software \\A", Form::Key, "HKEY_USERS", ".DEFAULT\\Software \\A", "", ""},
      {"HKEY_CURRENT_USER\\Software\\Vendor,Name", Form::Value, "HKEY_CURRENT_USER",
       "Software\\Vendor", "Name", ""},
      {"HKEY_CURRENT_USER\\Software\\Vendor,  Name ", Form::Value, "HKEY_CURRENT_USER",
       "Software\\Vendor", "Name ", ""},
      {"HKEY_CURRENT_USER\\Software\\Vendor, Name ,1.0", Form::Data, "HKEY_CURRENT_USER",
       "Software\\Vendor", "Name ", "1.0"},
      {"HKEY_CURRENT_USER\\Software\\Vendor,,text", Form::Data, "HKEY_CURRENT_USER",
       "Software\\Vendor", "", "text"},
      {"HKEY_CURRENT_USER\\Software\\Vendor,Name,", Form::Data, "HKEY_CURRENT_USER",
       "Software\\Vendor", "Name", ""},
      {"HKEY_CURRENT_USER\\Software\\Vendor,Path,  a, b,c ", Form::Data, "HKEY_CURRENT_USER",
       "Software\\Vendor", "Path", "a, b,c "},
      {"HKEY_LOCAL_MACHINE \\SOFTWARE", Form::Key, "HKEY_LOCAL_MACHINE ", "SOFTWARE", "", ""},
      {"hkey_local_machine\\SOFTWARE", Form::Key, "hkey_local_machine", "SOFTWARE", "", ""},
      {"SOFTWARE,Name", Form::Value, "", "SOFTWARE", "Name", ""},
      {"", Form::Key, "", "", "", ""},
  };
  for (const Case& c : cases) {
    RegistryReference parsed = ParseRegistryReference(c.reference);
    EXPECT_EQ(parsed.test, c.test) << c.reference;
    EXPECT_EQ(parsed.rootName, c.root) << c.reference;
    EXPECT_EQ(parsed.keyPath, c.path) << c.reference;
    EXPECT_EQ(parsed.valueName, c.value) << c.reference;
    EXPECT_EQ(parsed.expectedData, c.data) << c.reference;
  }
}

// Only exact, case-sensitive full names match; abbreviations, a trailing blank, a shortened name
// and roots outside the five all fail.
TEST(RegistryRootFromNameTest, KnowsExactlyTheFiveFullNames) {
  struct Case {
    const char* name;
    RegistryRoot root;
  } known[] = {
      {"HKEY_CLASSES_ROOT", RegistryRoot::ClassesRoot},
      {"HKEY_LOCAL_MACHINE", RegistryRoot::LocalMachine},
      {"HKEY_CURRENT_CONFIG", RegistryRoot::CurrentConfig},
      {"HKEY_CURRENT_USER", RegistryRoot::CurrentUser},
      {"HKEY_USERS", RegistryRoot::Users},
  };
  for (const Case& c : known) {
    RegistryRoot root;
    ASSERT_TRUE(RegistryRootFromName(c.name, &root)) << c.name;
    EXPECT_EQ(root, c.root) << c.name;
  }
  for (const char* unknown : {"hkey_local_machine", "HKLM", "HKEY_LOCAL_MACHINE ", "", "HKEY_USER",
                              "HKEY_PERFORMANCE_DATA"}) {
    RegistryRoot root;
    EXPECT_FALSE(RegistryRootFromName(unknown, &root)) << unknown;
  }
}

// Plain and expandable strings must end in one zero, and multi-strings must end in two or be a
// single zero. Any other type with data fails, while zero bytes pass for every type tried.
// Bytes("a\0b\0", 5) holds a, 0, b, 0 and the literal's closing 0.
TEST(IsAcceptableRegistryTextTest, JudgesByTypeAndClosingZeros) {
  struct Case {
    const char* what;
    uint32_t type;
    std::string bytes;
    bool acceptable;
  } cases[] = {
      {"string with its zero", kRegSz, Bytes("abc", 4), true},
      {"string without its zero", kRegSz, "abc", false},
      {"string of one zero", kRegSz, Bytes("", 1), true},
      {"expandable with its zero", kRegExpandSz, Bytes("%TEMP%\\x", 9), true},
      {"expandable without its zero", kRegExpandSz, "%TEMP%", false},
      {"multi-string with both zeros", kRegMultiSz, Bytes("a\0b\0", 5), true},
      {"multi-string with one closing zero", kRegMultiSz, Bytes("a\0b", 4), false},
      {"multi-string of one zero", kRegMultiSz, Bytes("", 1), true},
      {"multi-string without zeros", kRegMultiSz, "ab", false},
      {"double word", kRegDword, Bytes("\1\0\0", 4), false},
      {"none type ending in zero", kRegNone, Bytes("a", 2), false},
      {"binary ending in zero", kRegBinary, Bytes("a", 2), false},
      {"double word of size 0", kRegDword, "", true},
      {"string of size 0", kRegSz, "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAcceptableRegistryText(c.type, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                       static_cast<uint32_t>(c.bytes.size())),
              c.acceptable)
        << c.what;
  }
}

// Every value lives under HKEY_CURRENT_USER\Software\Vendor; the empty name is the key's default
// value, and "Name " ends in a blank.
class RegistryEntryExistsTest : public ::testing::Test {
 protected:
  // Full is 1024 bytes with its zero and is found; Big is 1501 bytes and is not, which brackets
  // how long a value the probe accepts.
  void SetUp() override {
    auto set = [this](const char* name, uint32_t type, const std::string& bytes) {
      sys_.fake.SetRegistryValue(RegistryRoot::CurrentUser, "Software\\Vendor", name, type, bytes);
    };
    set("", kRegSz, Bytes("text", 5));
    set("Name ", kRegSz, Bytes("1.0", 4));
    set("Product", kRegSz, Bytes("Beta", 5));
    set("Commas", kRegSz, Bytes("a,b", 4));
    set("TwoTexts", kRegSz, Bytes("abc\0def", 8));
    set("Multi", kRegMultiSz, Bytes("first\0second\0", 14));
    set("Expand", kRegExpandSz, Bytes("%SystemRoot%\\x", 15));
    set("Count", kRegDword, Bytes("\1\0\0", 4));
    set("Empty", kRegSz, "");
    set("NoZero", kRegSz, "abc");
    set("Full", kRegSz, std::string(1023, 'x') + '\0');
    set("Big", kRegSz, std::string(1500, 'x') + '\0');
    // A key with no values, so a bare key reference can succeed there.
    sys_.fake.AddRegistryKey(RegistryRoot::LocalMachine, "SOFTWARE\\Classes");
  }
  ScopedFakePlatform sys_;
};

TEST_F(RegistryEntryExistsTest, AnswersKeyValueAndDataTestsAndClosesEveryKey) {
  const std::string vendor = "HKEY_CURRENT_USER\\Software\\Vendor";
  // Data is compared, case-sensitively, with the stored text up to its first zero, and trailing
  // blanks in the reference count. A \0 in a reference is a backslash and a digit, not a zero
  // byte. A multi-string compares only its first string, a double word or a string without its
  // zero never exists, and an empty string matches empty data.
  struct Case {
    std::string reference;
    bool exists;
  } cases[] = {
      {vendor, true},
      {vendor + ",", true},
      {vendor + ",  ", true},
      {"HKEY_CURRENT_USER\\Software\\Other", false},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes", true},
      {"HKEY_LOCAL_MACHINE\\", true},
      {"hkey_local_machine\\SOFTWARE\\Classes", false},
      {"HKLM\\SOFTWARE\\Classes", false},
      {"SOFTWARE", false},
      {vendor + ",Product", true},
      {vendor + ",product", true},  // value names follow the registry's case rules
      {vendor + ",Missing", false},
      {vendor + ",Product,Beta", true},
      {vendor + ",Product,beta", false},
      {vendor + ",Product,  Beta", true},
      {vendor + ",Product,Beta ", false},
      {vendor + ", Name ,1.0", true},
      {vendor + ",Name,1.0", false},
      {vendor + ",,text", true},
      {vendor + ",,Text", false},
      {vendor + ",Commas,a,b", true},
      {vendor + ",TwoTexts,abc", true},
      {vendor + ",TwoTexts,abc\\0def", false},
      {vendor + ",Multi", true},
      {vendor + ",Multi,first", true},
      {vendor + ",Multi,second", false},
      {vendor + ",Expand,%SystemRoot%\\x", true},
      {vendor + ",Count", false},
      {vendor + ",Count,1", false},
      {vendor + ",Empty", true},
      {vendor + ",Empty,", true},
      {vendor + ",Empty,x", false},
      {vendor + ",NoZero", false},
      {vendor + ",NoZero,abc", false},
      {vendor + ",Full", true},
      {vendor + ",Big", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegistryEntryExists(c.reference), c.exists) << c.reference;
    // Checked after every case, failures included.
    EXPECT_EQ(sys_.fake.OpenRegistryKeys(), 0) << c.reference;
  }
}

}  // namespace
}  // namespace tarvolin
