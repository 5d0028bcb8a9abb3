// The raw lines of a profile file, for what the profile reader does not
// tell: line numbers, duplicate sections and keys, lines the reader passes
// over, a byte-order mark. Values used for decisions come from the reader.
#pragma once

#include <string>
#include <vector>

namespace tarvolin::checker {

struct ScriptKey {
  std::string name;   // blanks around it removed
  std::string value;  // as written, blanks around it removed
  int line;
};

struct ScriptSection {
  std::string name;  // between the brackets, blanks around it removed
  int line;
  std::vector<ScriptKey> keys;
};

struct ScannedScript {
  bool byteOrderMark = false;  // UTF-8 mark in front of the first line
  // The section of line 1 when the mark stands in front of it: the reader
  // does not see it, so its keys stand outside any section.
  std::string hiddenSection;
  bool hasHiddenSection = false;
  bool binary = false;         // holds zero bytes
  int lineCount = 0;
  std::vector<ScriptSection> sections;   // in file order, duplicates too
  std::vector<ScriptKey> keysOutside;    // key lines before any section
  std::vector<int> linesWithoutEquals;   // non-blank, non-comment lines that are no key
  // The line of each byte offset's line, for the word scan.
  int LineAt(size_t offset) const;
  std::vector<size_t> lineStarts;

  // The first section of that name (without regard to case), or null.
  const ScriptSection* FindSection(const std::string& name) const;
  // The first key of that name in the first such section, or null.
  const ScriptKey* FindKey(const std::string& section, const std::string& key) const;
};

ScannedScript ScanScript(const std::string& contents);

bool EqualsNoCase(const std::string& a, const std::string& b);
std::string LowerCase(std::string text);

}  // namespace tarvolin::checker
