#include "services/profile_reader.h"

namespace tarvolin {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The text as a C string sees it: up to its first NUL.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Windows-1252 bytes 80-9F and the characters they stand for; every other
// byte stands for the character of the same number.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char ToCp1252(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == unit) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// A file that begins with a UTF-16 byte-order mark, as Windows-1252 bytes
// (an odd last byte is dropped); any other file as it is.
std::string_view Decode(std::string_view contents, std::string* storage) {
  if (contents.size() < 2) return contents;
  unsigned char first = static_cast<unsigned char>(contents[0]);
  unsigned char second = static_cast<unsigned char>(contents[1]);
  bool little = first == 0xFF && second == 0xFE;
  bool big = first == 0xFE && second == 0xFF;
  if (!little && !big) return contents;
  storage->clear();
  for (size_t i = 2; i + 1 < contents.size(); i += 2) {
    unsigned char low = static_cast<unsigned char>(contents[little ? i : i + 1]);
    unsigned char high = static_cast<unsigned char>(contents[little ? i + 1 : i]);
    storage->push_back(ToCp1252(static_cast<char16_t>(high << 8 | low)));
  }
  return *storage;
}

// Copies a value or default into a buffer of `bufferSize` bytes. A text in
// enclosing quotes gives its inner part; when that inner part is exactly as
// long as the room, its last byte goes too (the platform's reader counts the
// closing quote as copied).
std::string CopyOut(std::string_view text, uint32_t bufferSize) {
  if (bufferSize == 0) return std::string();
  size_t room = bufferSize - 1;
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
    if (room == text.size() && room > 0) --room;
  }
  return std::string(text.substr(0, room));
}

// The lines of a text with their 1-based numbers; CR, LF and CR LF each end
// one line. `visit` returns false to stop early.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  int number = 1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (!visit(text.substr(start, end - start), number)) return;
    ++number;
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

// A line that is not blank: a section header with its name, or a key with
// its name and, when the line holds "=", its value.
struct ProfileLine {
  bool header = false;
  std::string_view name;
  std::optional<std::string_view> value;
};

std::optional<ProfileLine> ReadLine(std::string_view raw) {
  std::string_view line = Trim(raw);
  if (line.empty()) return std::nullopt;
  ProfileLine read;
  size_t close = line.rfind(']');
  if (line.front() == '[' && close != std::string_view::npos) {
    read.header = true;
    read.name = UpToNul(Trim(line.substr(1, close - 1)));
    return read;
  }
  size_t equals = line.find('=');
  read.name = UpToNul(Trim(line.substr(0, equals)));
  if (equals != std::string_view::npos) read.value = UpToNul(Trim(line.substr(equals + 1)));
  return read;
}

}  // namespace

std::vector<ProfileSection> ParseProfile(std::string_view contents) {
  std::string storage;
  std::vector<ProfileSection> sections(1);
  ForEachLine(Decode(contents, &storage), [&sections](std::string_view raw, int number) {
    std::optional<ProfileLine> line = ReadLine(raw);
    if (!line) return true;
    if (line->header) {
      ProfileSection section;
      section.name = std::string(line->name);
      section.line = number;
      sections.push_back(std::move(section));
      return true;
    }
    ProfileKey key;
    key.line = number;
    key.name = std::string(line->name);
    if (line->value) key.value = std::string(*line->value);
    sections.back().keys.push_back(std::move(key));
    return true;
  });
  return sections;
}

std::string ReadProfileString(std::string_view contents, const std::string& section,
                              const std::string& key, const std::string& defaultValue,
                              uint32_t bufferSize) {
  std::string_view wantedSection = Trim(UpToNul(section));
  std::string_view wantedKey = Trim(UpToNul(key));
  // One pass that ends with the first section of the wanted name: later
  // sections of that name are never read, and the first key of the name in
  // it decides (a key without "=" gives the default).
  std::string storage;
  bool inWanted = SameName(std::string_view(), wantedSection);  // the part before any header
  bool decided = false;
  std::optional<std::string_view> found;
  ForEachLine(Decode(contents, &storage), [&](std::string_view raw, int) {
    std::optional<ProfileLine> line = ReadLine(raw);
    if (!line) return true;
    if (line->header) {
      if (inWanted) return false;
      inWanted = SameName(line->name, wantedSection);
      return true;
    }
    if (!inWanted || !SameName(line->name, wantedKey)) return true;
    decided = true;
    found = line->value;
    return false;
  });
  if (decided && found) return CopyOut(*found, bufferSize);
  // The default without its trailing spaces; its first byte always stays.
  std::string_view fallback = UpToNul(defaultValue);
  while (fallback.size() > 1 && fallback.back() == ' ') fallback.remove_suffix(1);
  return CopyOut(fallback, bufferSize);
}

std::string ProfileText(std::string_view contents) {
  std::string storage;
  return std::string(Decode(contents, &storage));
}

}  // namespace tarvolin
