#include "app/dta_batch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_platform.h"
#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "services/run_log.h"

namespace tarvolin {
namespace {

using testing::ProcessExit;
using testing::ScopedFakePlatform;

const std::string kFirstDta = "C:\\Images\\DTA\\ABCDE123.dta";
const std::string kSecondDta = "C:\\Images\\DTA\\FGHIJ456.dta";

TEST(DtaWordScanTest, CountsWordsNamingADtaKey) {
  const std::string longWord(400, 'x');
  struct Case {
    std::string text;
    int count;
  } cases[] = {
      {"dta_full_name=C:\\Images\\DTA\\ABCDE123.dta\n", 1},
      {"dta_full_name1 = C:\\Images\\DTA\\ABCDE124.dta\n", 1},
      {";dta_full_name2=C:\\Images\\DTA\\ABCDE125.dta\n", 0},
      {"; dta_full_name2=C:\\Images\\DTA\\ABCDE125.dta\n", 1},
      {"DTA_FULL_NAME3=D:\\x.dta\n", 0},
      {"dta_full_name4=C:\\dta_full_name\\a.dta\n", 1},
      // The Part's example script as a whole, with [general] around it.
      {"[general]\r\ndta=1\r\ndta_full_name=C:\\a.dta\r\ndta_full_name1=C:\\b.dta\r\n", 2},
      {"dta_full_name=C:\\a.dta", 1},                          // no final line break
      {"dta_full_name=C:\\a.dta\tdta_full_name1=C:\\b.dta\n", 2},  // two keys on one line
      {"[command 1]\ncmd_name=x.exe\nnote=dta_full_name\n", 1},   // any section counts
      {"Description=my dta_full_name5 app\n", 1},               // inside a value
      {"a\vdta_full_name\fb\rdta_full_name1\n", 2},             // every kind of white space
      {"", 0},
      {"   \r\n\t", 0},
      // Words longer than 299 bytes are examined whole: found once wherever
      // the key lies, and a ";" in front of it still comments it out (a cut
      // after 299 bytes would split the ";" off here).
      {longWord + "dta_full_name=C:\\a.dta\n", 1},
      {longWord + "dta_full_name" + longWord + "dta_full_name\n", 1},
      {std::string(298, 'x') + ";dta_full_name1=C:\\b.dta\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountDtaFilesIn(c.text), c.count) << c.text.substr(0, 60);
  }
}

TEST(ApplicationFolderTest, CutsHeadAndCodeForEveryPathLength) {
  struct Case {
    const char* path;
    const char* folder;
  } cases[] = {
      {"C:\\Images\\DTA\\ABCDE123.dta", "C:\\Images\\APPABCDE\\"},  // 26: the intended shape
      {"X:\\DTA\\ABCDE123.dta", "X:\\APPABCDE\\"},                   // 19
      {"\\DTA\\ABCDE123.dta", "\\APPABCDE\\"},                        // 17: head of 1
      {"DTA\\ABCDE123.dta", "APPABCDE\\"},                           // 16: empty head
      {"ABCDE123.dta", "APPABCDE\\"},                                // 12: tail is the path
      {"C:\\a.dta", "APPC:\\a.\\"},                                  // 8
      {"abcd", "APPabcd\\"},                                         // code shorter than 5
      {"", "APP\\"},
      {"D:\\Setup\\Apps\\Long file name.dta", "D:\\Setup\\Apps\\LoAPPile n\\"},  // other shapes too
  };
  for (const Case& c : cases) EXPECT_EQ(GetApplicationFolder(c.path), c.folder) << c.path;
}

TEST(DtaKeySuffixTest, BareKeyFirstThenDecimalIndex) {
  EXPECT_EQ(DtaKeySuffix(0), "");
  EXPECT_EQ(DtaKeySuffix(1), "1");
  EXPECT_EQ(DtaKeySuffix(2), "2");
  EXPECT_EQ(DtaKeySuffix(10), "10");
}

// A program folder with its main script, two dta files, and decoy scripts in
// the folders that are current before the batch and while a dta file runs:
// reading a dta key from one of them gives a path that does not exist.
class DtaBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_programFolder = "C:\\Tarvolin";
    g_errorCount = 0;
    g_warningCount = 0;
    fake().AddFolder("C:\\Tarvolin");
    fake().AddFile(kFirstDta, "[App]\nDescription=First app\n");
    fake().AddFile(kSecondDta, "[App]\nDescription=Second app\n");
    const std::string decoy =
        "[general]\ndta_full_name=C:\\decoy.dta\ndta_full_name1=C:\\decoy.dta\n"
        "dta_full_name2=C:\\decoy.dta\n";
    fake().AddFile("C:\\Tarvolin.ini", decoy);
    fake().AddFile("C:\\Images\\APPABCDE\\Tarvolin.ini", decoy);
    OpenLog("nofound");
  }
  void TearDown() override { CloseLog(); }

  testing::FakePlatform& fake() { return sys_.fake; }
  void WriteMainScript(const std::string& text) { fake().AddFile("C:\\Tarvolin\\Tarvolin.ini", text); }

  // Runs the batch; the exit code when it ended the process, else nullopt.
  std::optional<int> RunBatch(bool show = false, bool stepByStep = false) {
    try {
      RunDtaBatch(show, stepByStep);
    } catch (const ProcessExit& exit) {
      return exit.code;
    }
    return std::nullopt;
  }

  // The log's lines without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string text = sys_.fake.FileContents(kDefaultLogPath);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 2;
      if (line.empty()) continue;
      size_t stamp = line.find(" - ");
      lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 3));
    }
    return lines;
  }

  std::vector<std::string> FatalLines(const std::string& text, int number = 1) const {
    return {std::string(25, ' ') + std::to_string(number) + " error", text, "Tarvolin.exe exit"};
  }

  int ProgramFolderChanges() const {
    return static_cast<int>(std::count(fake().events.begin(), fake().events.end(),
                                       "cwd: C:\\Tarvolin"));
  }
  const testing::FakePlatform& fake() const { return sys_.fake; }

  ScopedFakePlatform sys_;
};

const std::vector<std::string> kFirstRuns = {"\"First app\" in ABCDE123.dta will start",
                                             "\"First app\" in ABCDE123.dta is completed"};
const std::vector<std::string> kSecondRuns = {"\"Second app\" in FGHIJ456.dta will start",
                                              "\"Second app\" in FGHIJ456.dta is completed"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(DtaBatchTest, RunsEachListedFileInKeyOrderFromTheProgramFolder) {
  WriteMainScript("[general]\ndta=1\ndta_full_name1=" + kSecondDta + "\ndta_full_name=" +
                  kFirstDta + "\n");
  EXPECT_EQ(RunBatch(), std::nullopt);
  EXPECT_EQ(LogLines(), Join({kFirstRuns, kSecondRuns}));
  EXPECT_EQ(ProgramFolderChanges(), 2);
  EXPECT_TRUE(fake().Boxes().empty());
}

TEST_F(DtaBatchTest, ThirdCountedWordWithoutKeyStopsAfterBothFilesRan) {
  WriteMainScript("[general]\ndta=1\n"
                  "dta_full_name=" + kFirstDta + "\n"
                  "dta_full_name1=" + kSecondDta + "\n"
                  "; dta_full_name2=C:\\Images\\DTA\\OLD00001.dta\n");
  EXPECT_EQ(RunBatch(), -1);
  const std::string text = "You didn't define the dta path for dta_full_name2 in Tarvolin.ini";
  EXPECT_EQ(LogLines(), Join({kFirstRuns, kSecondRuns, FatalLines(text)}));
  EXPECT_EQ(fake().BoxTexts(), std::vector<std::string>{text});
  EXPECT_EQ(ProgramFolderChanges(), 3);
}

TEST_F(DtaBatchTest, ProgramsRunInTheirApplicationFoldersUnderTheMainScriptsGates) {
  // Command 2 is gated in the main script for every dta file; the first file
  // has no Exe_File3, the second no Description; a third counted word has no
  // key, so the batch ends after both files ran.
  WriteMainScript("[general]\ndta=1\nmaxCmdNum=3\n"
                  "dta_full_name=" + kFirstDta + "\n"
                  "dta_full_name1=" + kSecondDta + "\n"
                  "; dta_full_name2=C:\\Images\\DTA\\OLD00001.dta\n"
                  "[command 2]\ncheckFile=C:\\missing.txt\n");
  const std::string arguments = "/s " + std::string(57, 'a');
  fake().AddFile(kFirstDta, "[App]\nDescription=First app\nExe_File1=setup.exe\nCmdLine1=" +
                                arguments + "\nExe_File2=tool.exe\n");
  fake().AddFile(kSecondDta, "[App]\nExe_File1=inst.exe\nExe_File2=inst.exe\nExe_File3=last.exe\n");
  for (const char* program : {"C:\\Images\\APPABCDE\\setup.exe", "C:\\Images\\APPABCDE\\tool.exe",
                              "C:\\Images\\APPFGHIJ\\inst.exe", "C:\\Images\\APPFGHIJ\\last.exe"}) {
    fake().AddFile(program);
  }

  EXPECT_EQ(RunBatch(false, true), -1);

  std::vector<std::pair<std::string, std::string>> started;
  for (const auto& process : fake().Started()) {
    started.emplace_back(process.commandLine, process.currentDirectory);
    EXPECT_EQ(process.showWindow, kSwHide);
  }
  const std::pair<std::string, std::string> expectedStarts[] = {
      {"C:\\Images\\APPABCDE\\setup.exe " + arguments.substr(0, 49), "C:\\Images\\APPABCDE\\"},
      {"C:\\Images\\APPFGHIJ\\inst.exe", "C:\\Images\\APPFGHIJ\\"},
      {"C:\\Images\\APPFGHIJ\\last.exe", "C:\\Images\\APPFGHIJ\\"},
  };
  EXPECT_TRUE(std::equal(started.begin(), started.end(), std::begin(expectedStarts),
                         std::end(expectedStarts)))
      << ::testing::PrintToString(started);

  // The program folder is made current again before every key read.
  std::vector<std::string> folders;
  for (const std::string& event : fake().events) {
    if (event.rfind("cwd: ", 0) == 0) folders.push_back(event.substr(5));
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"C:\\Tarvolin", "C:\\Images\\APPABCDE\\",
                                               "C:\\Tarvolin", "C:\\Images\\APPFGHIJ\\",
                                               "C:\\Images\\APPFGHIJ\\", "C:\\Tarvolin"}));

  // Error numbers go on across the dta files and into the fatal error.
  std::vector<std::string> lines = LogLines();
  auto has = [&lines](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("2: file \"C:\\missing.txt\" doesn't exist and \"C:\\Images\\APPABCDE\\tool.exe\" "
                  "will be skipped"));
  EXPECT_TRUE(has("2: file \"C:\\missing.txt\" doesn't exist and \"C:\\Images\\APPFGHIJ\\inst.exe\" "
                  "will be skipped"));
  EXPECT_TRUE(has("\"nofound\" in FGHIJ456.dta will start"));
  std::vector<std::string> errors;
  for (const std::string& line : lines) {
    if (line.find(" error") != std::string::npos && line[0] == ' ') errors.push_back(line);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{FatalLines("", 1)[0], FatalLines("", 2)[0],
                                              FatalLines("", 3)[0]}));
  const std::string fatal = "You didn't define the dta path for dta_full_name2 in Tarvolin.ini";
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), FatalLines(fatal, 3));

  // show (off) and stepByStep (on) reach the sequencer: its boxes open the
  // first file's run.
  ASSERT_FALSE(fake().Boxes().empty());
  EXPECT_EQ(fake().BoxTexts().front(), "\"First app\" in ABCDE123.dta will start");
  EXPECT_EQ(fake().BoxTexts().back(), fatal);
}

TEST_F(DtaBatchTest, KeyNotSetIsFatalBeforeAnyLaterFileRuns) {
  struct Case {
    std::string script;
    std::string suffix;
  } cases[] = {
      // No bare key: the count is 2 and the bare key is read first.
      {"dta_full_name1=" + kFirstDta + "\ndta_full_name2=" + kSecondDta + "\n", ""},
      {"dta_full_name=\ndta_full_name1=" + kFirstDta + "\n", ""},
      {"dta_full_name=nofound\ndta_full_name1=" + kFirstDta + "\n", ""},
      // Commented out directly: neither counted nor read.
      {"dta_full_name=" + kFirstDta + "\n;dta_full_name1=" + kSecondDta + "\nx=dta_full_name\n",
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    CloseLog();
    fake().RemoveFile(kDefaultLogPath);
    fake().events.clear();
    g_errorCount = 0;
    OpenLog("nofound");
    WriteMainScript("[general]\ndta=1\n" + c.script);
    EXPECT_EQ(RunBatch(), -1);
    std::vector<std::string> expected =
        FatalLines("You didn't define the dta path for dta_full_name" + c.suffix + " in Tarvolin.ini");
    if (c.suffix == "1") expected = Join({kFirstRuns, expected});
    EXPECT_EQ(LogLines(), expected);
  }
}

TEST_F(DtaBatchTest, NoListedFileIsFatalAndBoxedWhateverTheSwitches) {
  WriteMainScript("[general]\ndta=1\n;dta_full_name=" + kFirstDta + "\nDTA_FULL_NAME1=" +
                  kSecondDta + "\n");
  EXPECT_EQ(RunBatch(false, false), -1);
  const std::string text =
      "You must define at least one dta_full_name in Tarvolin.ini file when dta=1";
  EXPECT_EQ(LogLines(), FatalLines(text));
  EXPECT_EQ(fake().BoxTexts(), std::vector<std::string>{text});
  EXPECT_EQ(fake().events.back(), "exit: -1");
}

TEST_F(DtaBatchTest, CountsTheMainScriptByItsAbsolutePath) {
  // The decoy in the current folder would count three; the main script one.
  WriteMainScript("[general]\ndta_full_name=" + kFirstDta + "\n");
  EXPECT_EQ(CountDtaFiles(), 1);
  fake().RemoveFile("C:\\Tarvolin\\Tarvolin.ini");
  EXPECT_EQ(CountDtaFiles(), 0);
}

TEST_F(DtaBatchTest, MissingFileIsFatalAfterTheEarlierFilesRan) {
  const std::string missing = "C:\\Images\\DTA\\KLMNO789.dta";
  WriteMainScript("[general]\ndta=1\ndta_full_name=" + kFirstDta + "\ndta_full_name1=" + missing +
                  "\ndta_full_name2=" + kSecondDta + "\n");
  EXPECT_EQ(RunBatch(), -1);
  const std::string text = "The dta file " + missing + " doesn't exist";
  EXPECT_EQ(LogLines(), Join({kFirstRuns, FatalLines(text)}));
  EXPECT_EQ(fake().BoxTexts(), std::vector<std::string>{text});
}

TEST_F(DtaBatchTest, SameFileUnderTwoKeysRunsTwice) {
  WriteMainScript("[general]\ndta_full_name=" + kFirstDta + "\ndta_full_name1=" + kFirstDta + "\n");
  EXPECT_EQ(RunBatch(), std::nullopt);
  EXPECT_EQ(LogLines(), Join({kFirstRuns, kFirstRuns}));
}

TEST_F(DtaBatchTest, PathIsCutTo149BytesAndUsedAsCut) {
  // A path of exactly 149 bytes exists; the key adds bytes past the buffer.
  const std::string folder = "C:\\" + std::string(120, 'f') + "\\DTA\\";
  const std::string path = folder + std::string(149 - folder.size() - 4, 'p') + ".dta";
  ASSERT_EQ(path.size(), 149u);
  fake().AddFile(path, "[App]\nDescription=Cut\n");
  WriteMainScript("[general]\ndta_full_name=" + path + "tail\n");
  EXPECT_EQ(RunBatch(), std::nullopt);
  const std::string tail = path.substr(path.size() - 12);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"\"Cut\" in " + tail + " will start",
                                                  "\"Cut\" in " + tail + " is completed"}));
}

}  // namespace
}  // namespace tarvolin
