#include "services/profile_reader.h"

#include <cctype>

namespace tarvolin {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value as the caller sees it: one pair of enclosing quotes removed.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::string Cut(std::string_view text, uint32_t bufferSize) {
  if (bufferSize == 0) return std::string();
  if (text.size() > bufferSize - 1) text = text.substr(0, bufferSize - 1);
  return std::string(text);
}

}  // namespace

std::string ReadProfileString(std::string_view contents, const std::string& section,
                              const std::string& key, const std::string& defaultValue,
                              uint32_t bufferSize) {
  bool inSection = false;
  bool sectionSeen = false;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = Trim(contents.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      size_t close = line.rfind(']');
      std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      if (inSection) break;  // the first section of that name is the one read
      inSection = !sectionSeen && SameName(name, section);
      sectionSeen = sectionSeen || inSection;
      continue;
    }
    if (!inSection || line.empty() || line.front() == ';') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!SameName(Trim(line.substr(0, equals)), key)) continue;
    return Cut(Unquote(Trim(line.substr(equals + 1))), bufferSize);
  }
  std::string_view fallback = defaultValue;
  while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
  return Cut(fallback, bufferSize);
}

}  // namespace tarvolin
