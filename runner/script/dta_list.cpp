#include "script/dta_list.h"

namespace tarvolin {

bool WordNamesDtaKey(std::string_view word) {
  return word.find(kDtaKey) != std::string_view::npos &&
         word.find(kCommentedDtaKey) == std::string_view::npos;
}

int CountDtaFilesIn(const std::string& text) {
  // Each word is examined where it lies in the text, so a word of any length
  // is tested whole: no fixed word buffer can overflow, and a long word can
  // neither be counted twice nor lose a ";" that a cut would have split off.
  int count = 0;
  ForEachWord(text, [&count](size_t, std::string_view word) {
    if (WordNamesDtaKey(word)) ++count;
  });
  return count;
}

CString GetApplicationFolder(const CString& dtaPath) {
  int length = dtaPath.GetLength();
  CString head = length > 16 ? dtaPath.Left(length - 16) : CString();
  CString code = dtaPath.Right(12).Left(5);
  return head + "APP" + code + "\\";
}

CString DtaKeySuffix(int index) { return index == 0 ? CString() : IntToText(index); }

CString NoDtaFileText() {
  return "You must define at least one dta_full_name in Tarvolin.ini file when dta=1";
}

CString DtaKeyNotSetText(const CString& suffix) {
  return "You didn't define the dta path for dta_full_name" + suffix + " in Tarvolin.ini";
}

CString DtaFileMissingText(const CString& dtaPath) {
  return "The dta file " + dtaPath + " doesn't exist";
}

}  // namespace tarvolin
