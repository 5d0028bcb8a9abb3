/*
 * Splits a profile file into lines and records its sections, keys and stray lines with 1-based
 * line numbers, for checks the profile reader gives no data for. ScanScript converts the bytes
 * with ProfileText first, then walks the text line by line; each key goes to the last section
 * opened, or to keysOutside before any. The lookups compare names case-insensitively and return
 * the first match, and LineAt maps byte offsets back through the lineStarts that ScanScript fills.
 */
#include "checker/script_lines.h"

#include <algorithm>
#include <cctype>

#include "services/profile_reader.h"

namespace tarvolin::checker {
namespace {

std::string Trim(const std::string& text) {
  // Only space, tab and CR count as blanks, so CRLF files give the same lines as LF files; an
  // all-blank line becomes empty.
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return LowerCase(a) == LowerCase(b); }

int ScannedScript::LineAt(size_t offset) const {
  auto after = std::upper_bound(lineStarts.begin(), lineStarts.end(), offset);
  return static_cast<int>(after - lineStarts.begin());
}

const ScriptSection* ScannedScript::FindSection(const std::string& name) const {
  for (const ScriptSection& section : sections) {
    if (EqualsNoCase(section.name, name)) return &section;
  }
  return nullptr;
}

const ScriptKey* ScannedScript::FindKey(const std::string& section, const std::string& key) const {
  const ScriptSection* found = FindSection(section);
  if (found == nullptr) return nullptr;
  for (const ScriptKey& candidate : found->keys) {
    if (EqualsNoCase(candidate.name, key)) return &candidate;
  }
  return nullptr;
}

ScannedScript ScanScript(const std::string& fileBytes) {
  // A UTF-16 file is scanned as the reader reads it.
  const std::string contents = ProfileText(fileBytes);
  ScannedScript script;
  // The mark is tested only at offset 0 of the converted text.
  script.byteOrderMark = contents.rfind("\xEF\xBB\xBF", 0) == 0;
  script.binary = contents.find('\0') != std::string::npos;
  size_t start = 0;
  int number = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    // A last line without a newline ends at the end of the text; a final newline adds no empty
    // line, because the loop stops once start reaches the size.
    if (end == std::string::npos) end = contents.size();
    script.lineStarts.push_back(start);
    ++number;
    std::string line = Trim(contents.substr(start, end - start));
    start = end + 1;
    if (number == 1 && script.byteOrderMark) {
      // The three mark bytes survive the trim and are cut off here. A section on this line is
      // recorded as hidden instead of being added to sections, so the keys after it fall into
      // keysOutside.
      line = Trim(line.substr(3));
      if (!line.empty() && line[0] == '[') {
        // Without a ']' the rest of the line is taken as the name.
        size_t close = line.find(']');
        script.hiddenSection =
            Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        script.hasHiddenSection = true;
        continue;
      }
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      std::string name =
          Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // Duplicate sections are kept as separate entries; FindSection sees only the first.
      script.sections.push_back({name, number, {}});
      continue;
    }
    // The line splits at its first '=', so the value may hold more: "a = b=c" gives name "a" and
    // value "b=c".
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      script.linesWithoutEquals.push_back(number);
      continue;
    }
    ScriptKey key{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), number};
    if (script.sections.empty()) {
      script.keysOutside.push_back(key);
    } else {
      script.sections.back().keys.push_back(key);
    }
  }
  // Blank and comment lines count too, so lineCount is the number of lines in the text.
  script.lineCount = number;
  return script;
}

}  // namespace tarvolin::checker
