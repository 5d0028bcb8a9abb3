// How the main script lists its dta files: the word scan that counts them,
// the key of each index and the application folder of each path.
#pragma once

#include <string>
#include <string_view>

#include "services/cstring.h"

namespace tarvolin {

constexpr const char* kDtaKey = "dta_full_name";
constexpr const char* kCommentedDtaKey = ";dta_full_name";
// The dta keys are read relative to the current directory, which is set to
// the program folder before each read, so this is the main script too.
constexpr const char* kRelativeScriptPath = ".\\Tarvolin.ini";

// Whether one word of the scan counts: it contains "dta_full_name" and not
// ";dta_full_name" (case-sensitive).
bool WordNamesDtaKey(std::string_view word);

// Calls `visit(offset, word)` for every word of the text: runs of bytes
// between white space (blank, tab, LF, VT, FF, CR).
template <typename Visit>
void ForEachWord(const std::string& text, Visit visit) {
  size_t at = 0;
  auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (at < text.size()) {
    while (at < text.size() && separator(text[at])) ++at;
    size_t start = at;
    while (at < text.size() && !separator(text[at])) ++at;
    if (at > start) visit(start, std::string_view(text).substr(start, at - start));
  }
}

// The word scan on a script's text: the number of words that name a dta key.
int CountDtaFilesIn(const std::string& text);

// head (path without its last 16 characters) + "APP" + first 5 of the last
// 12 characters + "\".
CString GetApplicationFolder(const CString& dtaPath);

// "" for the first dta key, the decimal index for the others.
CString DtaKeySuffix(int index);

// The fatal-error texts of a faulty list.
CString NoDtaFileText();
CString DtaKeyNotSetText(const CString& suffix);
CString DtaFileMissingText(const CString& dtaPath);

}  // namespace tarvolin
