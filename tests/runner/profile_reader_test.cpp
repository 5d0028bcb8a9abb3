#include "services/profile_reader.h"

#include <gtest/gtest.h>

namespace tarvolin {
namespace {

std::string Read(std::string_view contents, const std::string& section, const std::string& key,
                 uint32_t bufferSize = 300) {
  return ReadProfileString(contents, section, key, "nofound", bufferSize);
}

TEST(ProfileReaderTest, NamesWithoutRegardToCaseAndBlanksAroundNamesAndValues) {
  const std::string file =
      "[General]\r\n"
      "  Show = 1 \r\n"
      "\tlogFile\t=\tC:\\Logs\t\r\n"
      "[ command 1 ]\n"
      "cmd_name=setup.exe /s";  // no final line end
  EXPECT_EQ(Read(file, "general", "show"), "1");
  EXPECT_EQ(Read(file, "GENERAL", "LOGFILE"), "C:\\Logs");
  EXPECT_EQ(Read(file, "command 1", "cmd_name"), "setup.exe /s");
  EXPECT_EQ(Read(file, "general", "cmd_name"), "nofound");
  EXPECT_EQ(Read(file, "command 2", "cmd_name"), "nofound");
}

TEST(ProfileReaderTest, CommentsLinesWithoutEqualsAndTheFirstOfDuplicates) {
  const std::string file =
      "[general]\n"
      ";show=1\n"
      "dta\n"
      "timeout=5\n"
      "timeout=9\n"
      "[general]\n"
      "reboot=1\n";
  EXPECT_EQ(Read(file, "general", "show"), "nofound");
  EXPECT_EQ(Read(file, "general", ";show"), "nofound");
  EXPECT_EQ(Read(file, "general", "timeout"), "5");
}

TEST(ProfileReaderTest, EnclosingQuotesAreRemovedOnce) {
  const std::string file =
      "[s]\n"
      "double=\"a b \"\n"
      "single='x'\n"
      "mixed=\"x'\n"
      "inner=a\"b\"\n"
      "twice=\"\"x\"\"\n";
  EXPECT_EQ(Read(file, "s", "double"), "a b ");
  EXPECT_EQ(Read(file, "s", "single"), "x");
  EXPECT_EQ(Read(file, "s", "mixed"), "\"x'");
  EXPECT_EQ(Read(file, "s", "inner"), "a\"b\"");
  EXPECT_EQ(Read(file, "s", "twice"), "\"x\"");
}

TEST(ProfileReaderTest, ValueAndDefaultAreCutToOneByteLessThanTheBuffer) {
  const std::string file = "[s]\nk=abcdef\n";
  EXPECT_EQ(Read(file, "s", "k", 0), "");
  EXPECT_EQ(Read(file, "s", "k", 1), "");
  EXPECT_EQ(Read(file, "s", "k", 2), "a");
  EXPECT_EQ(Read(file, "s", "k", 6), "abcde");
  EXPECT_EQ(Read(file, "s", "k", 7), "abcdef");
  EXPECT_EQ(Read(file, "s", "none", 4), "nof");
  EXPECT_EQ(ReadProfileString(file, "s", "none", "dflt  ", 300), "dflt");
  EXPECT_EQ(ReadProfileString("", "s", "k", "x", 300), "x");
}

}  // namespace
}  // namespace tarvolin
