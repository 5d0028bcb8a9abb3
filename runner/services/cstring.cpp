/*
 * The CString members kept out of the header: replacement, trimming, printf formatting and integer
 * text conversion both ways.
 */
#include "cstring.h"

#include <climits>
#include <cstdio>
#include <vector>

namespace tarvolin {
namespace {
// The same six characters isspace accepts in the C locale.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

int CString::Replace(const char* from, const char* to) {
  std::string needle(from), replacement(to);
  if (needle.empty()) return 0;
  int count = 0;
  // The search resumes after the inserted text, so a replacement containing the needle is not
  // rescanned: Replace("a", "aa") on "a" gives "aa" and returns 1.
  for (size_t at = find(needle); at != npos; at = find(needle, at + replacement.size())) {
    replace(at, needle.size(), replacement);
    ++count;
  }
  return count;
}

CString& CString::TrimLeft() {
  size_t first = 0;
  while (first < size() && IsWhite((*this)[first])) ++first;
  erase(0, first);
  return *this;
}

CString& CString::TrimRight() {
  size_t end = size();
  while (end > 0 && IsWhite((*this)[end - 1])) --end;
  erase(end);
  return *this;
}

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass, on a copy because it consumes the arguments, only measures; a negative result
  // (a formatting error) leaves the string empty.
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> buffer(needed > 0 ? static_cast<size_t>(needed) + 1 : 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  assign(buffer.data(), needed > 0 ? static_cast<size_t>(needed) : 0);
}

CString IntToText(long long value) { return CString(std::to_string(value)); }

int TextToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsWhite(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping just past INT_MAX + 1 is enough to saturate and keeps later digits from overflowing
    // the long long.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  // For "-2147483648" the negated value is exactly INT_MIN.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace tarvolin
