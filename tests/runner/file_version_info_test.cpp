/*
 * Checks CFileVersionInfo against version resources registered on the fake platform. Open loads a
 * file's resource and keeps its first translation, and GetFileVersion and QueryValue read strings
 * from that translation's StringFileInfo table only. Bare file names given to Open are found at
 * the full paths the tests register, whether in the program's folder or the system folder.
 */
#include "services/file_version_info.h"

#include <gtest/gtest.h>

#include "fake_platform.h"

namespace tarvolin {
namespace {

using testing::FakePlatform;
using testing::ScopedFakePlatform;

// The runner's own block: language neutral first, US English second.
FakePlatform::VersionResource OwnResource() {
  FakePlatform::VersionResource resource;
  // A block name is the language and the code page in four hex digits each: 0x0000 with 1200
  // (0x04B0) gives 000004b0, the table the first test reads.
  resource.translations = {{0x0000, 1200}, {0x0409, 1200}};
  resource.strings["\\StringFileInfo\\000004b0\\FileVersion"] = "1, 0, 1, 5";
  resource.strings["\\StringFileInfo\\000004b0\\ProductName"] = "  Tarvolin";
  resource.strings["\\StringFileInfo\\040904b0\\FileVersion"] = "9, 9, 9, 9";
  // This key exists only in the second translation's table, so an empty answer for it shows that
  // table is never consulted.
  resource.strings["\\StringFileInfo\\040904b0\\Comments"] = "only in English";
  return resource;
}

class FileVersionInfoTest : public ::testing::Test {
 protected:
  ScopedFakePlatform sys_;
};

TEST_F(FileVersionInfoTest, ReadsTheStringTableOfTheFirstTranslation) {
  sys_.fake.SetVersionResource("C:\\Tarvolin\\Tarvolin.exe", OwnResource());
  CFileVersionInfo info;
  ASSERT_TRUE(info.Open("Tarvolin.exe"));
  EXPECT_EQ(info.GetFileVersion(), "1, 0, 1, 5");
  EXPECT_EQ(info.QueryValue("ProductName"), "  Tarvolin");
  EXPECT_EQ(info.QueryValue("Comments"), "") << "only the first translation's table is read";
  EXPECT_EQ(info.QueryValue("NoSuchKey"), "");
  EXPECT_EQ(info.QueryValue(nullptr), "");
}

TEST_F(FileVersionInfoTest, FailedOpenLeavesNothingToQuery) {
  FakePlatform::VersionResource noTranslation = OwnResource();
  // The resource still exists but lists no translation, which is enough to make Open fail.
  noTranslation.translations.clear();
  sys_.fake.SetVersionResource("C:\\Tarvolin\\NoTable.exe", noTranslation);

  for (const char* name : {"Missing.exe", "NoTable.exe"}) {
    CFileVersionInfo info;
    EXPECT_FALSE(info.Open(name)) << name;
    EXPECT_EQ(info.GetFileVersion(), "") << name;
  }
  CFileVersionInfo info;
  EXPECT_FALSE(info.Open(nullptr));
  EXPECT_EQ(info.GetFileVersion(), "");
}

TEST_F(FileVersionInfoTest, SecondOpenReplacesDataAndLanguage) {
  sys_.fake.SetVersionResource("C:\\Tarvolin\\Tarvolin.exe", OwnResource());
  FakePlatform::VersionResource english;
  // Code page 1252 is 0x04E4, hence the 040904e4 table name on the next line.
  english.translations = {{0x0409, 1252}};
  english.strings["\\StringFileInfo\\040904e4\\FileVersion"] = "2, 0";
  sys_.fake.SetVersionResource("C:\\windows\\system32\\Other.exe", english);

  CFileVersionInfo info;
  ASSERT_TRUE(info.Open("Tarvolin.exe"));
  ASSERT_TRUE(info.Open("Other.exe"));
  EXPECT_EQ(info.GetFileVersion(), "2, 0");
  EXPECT_FALSE(info.Open("Missing.exe"));
  EXPECT_EQ(info.GetFileVersion(), "2, 0") << "a size query that finds nothing keeps the data";
}

}  // namespace
}  // namespace tarvolin
