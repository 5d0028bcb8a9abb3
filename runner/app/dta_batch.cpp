#include "app/dta_batch.h"

#include <string_view>

#include "script/issue_numbers.h"
#include "script/script_file.h"
#include "sequencer/command_sequencer.h"
#include "services/platform.h"

namespace tarvolin {
namespace {

constexpr const char* kDtaKey = "dta_full_name";
constexpr const char* kCommentedDtaKey = ";dta_full_name";
// The dta keys are read relative to the current directory, which is set to
// the program folder before each read, so this is the main script too.
constexpr const char* kRelativeScriptPath = ".\\Tarvolin.ini";

// White space as the stream's word extraction knows it.
bool IsWordSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool NamesDtaKey(std::string_view word) {
  return word.find(kDtaKey) != std::string_view::npos &&
         word.find(kCommentedDtaKey) == std::string_view::npos;
}

}  // namespace

int CountDtaFilesIn(const std::string& text) {
  // Each word is examined where it lies in the text, so a word of any length
  // is tested whole: no fixed word buffer can overflow, and a long word can
  // neither be counted twice nor lose a ";" that a cut would have split off.
  int count = 0;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsWordSeparator(text[at])) ++at;
    size_t start = at;
    while (at < text.size() && !IsWordSeparator(text[at])) ++at;
    if (NamesDtaKey(std::string_view(text).substr(start, at - start))) ++count;
  }
  return count;
}

int CountDtaFiles() {
  // A script that cannot be opened counts no word.
  std::optional<std::string> text = CurrentPlatform().ReadFile(MainScriptPath());
  return text ? CountDtaFilesIn(*text) : 0;
}

CString GetApplicationFolder(const CString& dtaPath) {
  int length = dtaPath.GetLength();
  CString head = length > 16 ? dtaPath.Left(length - 16) : CString();
  CString code = dtaPath.Right(12).Left(5);
  return head + "APP" + code + "\\";
}

CString DtaKeySuffix(int index) { return index == 0 ? CString() : IntToText(index); }

void RunDtaBatch(bool show, bool stepByStep) {
  Platform& platform = CurrentPlatform();
  int count = CountDtaFiles();
  if (count == 0) {
    ReportFatalError("You must define at least one dta_full_name in Tarvolin.ini file when dta=1");
  }
  for (int index = 0; index < count; ++index) {
    CString suffix = DtaKeySuffix(index);
    // The sequencer leaves the application folder current; the key read
    // needs the program folder again. A failure is ignored.
    platform.SetCurrentDirectory(g_programFolder);
    CString dtaPath = platform.GetProfileString("general", kDtaKey + suffix, kNotFound,
                                                kDtaPathBufferSize, kRelativeScriptPath);
    if (!IsSet(dtaPath)) {
      ReportFatalError("You didn't define the dta path for dta_full_name" + suffix +
                       " in Tarvolin.ini");
    }
    if (!platform.PathFileExists(dtaPath)) {
      ReportFatalError("The dta file " + dtaPath + " doesn't exist");
    }
    RunCommands(true, show, stepByStep, dtaPath, GetApplicationFolder(dtaPath), "App",
                "Description");
  }
}

}  // namespace tarvolin
