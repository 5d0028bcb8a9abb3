// The framework's counted 8-bit string with value semantics.
//
// A std::string with the handful of MFC-style members the runner's logic
// uses. Lengths and positions count bytes; searches are case-sensitive and
// answer -1 when nothing is found.
#pragma once

#include <cstdarg>
#include <string>

namespace tarvolin {

class CString : public std::string {
 public:
  using std::string::string;
  CString() = default;
  CString(const std::string& text) : std::string(text) {}  // NOLINT: implicit by design
  CString(std::string&& text) : std::string(std::move(text)) {}  // NOLINT

  int GetLength() const { return static_cast<int>(size()); }
  bool IsEmpty() const { return empty(); }
  const char* GetString() const { return c_str(); }

  // Position of the first occurrence of `what` at or after `start`, or -1.
  int Find(const char* what, int start = 0) const {
    size_t at = find(what, static_cast<size_t>(start < 0 ? 0 : start));
    return at == npos ? -1 : static_cast<int>(at);
  }
  int Find(char what, int start = 0) const {
    size_t at = find(what, static_cast<size_t>(start < 0 ? 0 : start));
    return at == npos ? -1 : static_cast<int>(at);
  }
  bool Contains(const char* what) const { return find(what) != npos; }

  // The first / last `count` bytes (the whole text when it is shorter).
  CString Left(int count) const { return substr(0, Clamp(count)); }
  CString Right(int count) const {
    size_t n = Clamp(count);
    return substr(size() - n);
  }
  // The text from `first` on (empty when `first` is past the end).
  CString Mid(int first) const { return first >= GetLength() ? CString() : CString(substr(Clamp(first))); }
  CString Mid(int first, int count) const {
    return first >= GetLength() ? CString() : CString(substr(Clamp(first), Clamp(count)));
  }

  // Replaces every occurrence of `from` by `to`; returns how many.
  int Replace(const char* from, const char* to);
  // Removes white space (blank, tab, LF, VT, FF, CR) at the start / end.
  CString& TrimLeft();
  CString& TrimRight();

  // printf-style formatting into this string.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  size_t Clamp(int count) const {
    if (count <= 0) return 0;
    return static_cast<size_t>(count) > size() ? size() : static_cast<size_t>(count);
  }
};

// Decimal text of an integer, as "%d" prints it.
CString IntToText(long long value);

// Decimal integer conversion as the runtime library's atoi does it:
// leading white space, optional sign, digits up to the first other
// character; no digits give 0. Out-of-range values saturate.
int TextToInt(const std::string& text);

}  // namespace tarvolin
