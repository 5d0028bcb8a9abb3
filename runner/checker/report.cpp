/*
 * Turns a list of findings into one of three reports on a stream: compiler-style text lines, a
 * small JSON object with per-level counts, or a SARIF 2.1.0 log whose rule table comes from
 * Rules(). JsonString quotes every string value the two JSON writers emit, and PathUri turns each
 * finding's file into the artifact URI SARIF expects. Each writer emits its whole document in one
 * pass and places separators by index, so no element is followed by a trailing comma.
 */
#include "checker/report.h"

#include <cctype>
#include <cstdio>

namespace tarvolin::checker {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char escaped[8];
          // Eight bytes hold the six characters of the escape plus the terminator, and c is at
          // most 0xff, so four hex digits always fit.
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string PathUri(const std::string& path) {
  std::string slashed = path;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string prefix;
  if (slashed.size() >= 2 && std::isalpha(static_cast<unsigned char>(slashed[0])) && slashed[1] == ':') {
    prefix = "file:///";
  } else if (slashed.rfind("//", 0) == 0) {
    prefix = "file:";
  } else if (!slashed.empty() && slashed[0] == '/') {
    prefix = "file://";
  }
  std::string out = prefix;
  for (unsigned char c : slashed) {
    // The colon is kept so a drive letter survives; any other byte outside this set is
    // percent-encoded in uppercase hex, e.g. '#' becomes %23.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Fields are written as they are, with no quoting or escaping.
void WriteTextReport(const std::vector<Finding>& findings, std::ostream& out) {
  for (const Finding& finding : findings) {
    out << finding.file << ':' << finding.line << ": " << LevelName(finding.level) << ": "
        << finding.message << " [" << finding.id << "]\n";
  }
}

void WriteJsonReport(const std::vector<Finding>& findings, std::ostream& out) {
  // The level's underlying value indexes the counts, so levels cast to 0, 1 and 2 are summed as
  // errors, warnings and notes in that order.
  int counts[3] = {0, 0, 0};
  out << "{\n  \"findings\": [";
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& finding = findings[i];
    ++counts[static_cast<int>(finding.level)];
    // The first element opens on a fresh line; each later one is preceded by a comma.
    out << (i ? ",\n    " : "\n    ") << "{\"file\": " << JsonString(finding.file)
        << ", \"line\": " << finding.line << ", \"level\": \"" << LevelName(finding.level)
        << "\", \"id\": " << JsonString(finding.id) << ", \"message\": " << JsonString(finding.message)
        << "}";
  }
  // An empty list closes as [] on the same line.
  out << (findings.empty() ? "]" : "\n  ]") << ",\n  \"errors\": " << counts[0]
      << ",\n  \"warnings\": " << counts[1] << ",\n  \"notes\": " << counts[2] << "\n}\n";
}

void WriteSarifReport(const std::vector<Finding>& findings, const std::string& toolName,
                      std::ostream& out) {
  const std::vector<Rule>& rules = Rules();
  out << "{\n  \"$schema\": \"https://json.schemastore.org/sarif-2.1.0.json\",\n"
      << "  \"version\": \"2.1.0\",\n  \"runs\": [\n    {\n"
      << "      \"tool\": {\n        \"driver\": {\n          \"name\": " << JsonString(toolName)
      << ",\n          \"rules\": [";
  for (size_t i = 0; i < rules.size(); ++i) {
    out << (i ? ",\n            " : "\n            ") << "{\"id\": " << JsonString(rules[i].id)
        << ", \"shortDescription\": {\"text\": " << JsonString(rules[i].summary)
        << "}, \"defaultConfiguration\": {\"level\": \"" << LevelName(rules[i].level) << "\"}}";
  }
  out << "\n          ]\n        }\n      },\n      \"results\": [";
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& finding = findings[i];
    // Linear search for the finding's rule by exact id; an id not in the table leaves ruleIndex at
    // rules.size().
    size_t ruleIndex = 0;
    while (ruleIndex < rules.size() && finding.id != rules[ruleIndex].id) ++ruleIndex;
    out << (i ? ",\n        " : "\n        ") << "{\"ruleId\": " << JsonString(finding.id)
        << ", \"ruleIndex\": " << ruleIndex << ", \"level\": \"" << LevelName(finding.level)
        << "\", \"message\": {\"text\": " << JsonString(finding.message) << "}"
        << ", \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": "
        << JsonString(PathUri(finding.file)) << "}, \"region\": {\"startLine\": "
        << (finding.line < 1 ? 1 : finding.line) << "}}}]}";
  }
  out << (findings.empty() ? "]" : "\n      ]") << "\n    }\n  ]\n}\n";
}

}  // namespace tarvolin::checker
