// Answers profile lookups from a plan, one answer a line, so that two
// readers can be compared byte for byte: built for Windows it asks
// GetPrivateProfileStringA, built natively it asks our own reader over the
// file's bytes.
//
//   profile_query <folder> <plan>
//
// Plan lines (fields escaped as in the output, separated by tabs):
//   file <name>                              the profile file <folder>\<name>
//   query <section> <key> <default> <sizes>  sizes: decimal, comma-separated
// Output: "file <name>", then per query and size one line
//   [<section>] <key> (<default>) <size>: <answer>
// where the answer is the text the runner's platform seam returns for that
// call. Bytes outside printable ASCII, and the backslash, are written \xHH.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "services/profile_reader.h"
#endif

namespace {

std::string Escape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

#ifdef _WIN32
// As the platform seam's Win32 side calls it.
std::string Answer(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& defaultValue, uint32_t size) {
  if (size == 0) return std::string();
  std::vector<char> buffer(size, '\0');
  DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(),
                                          buffer.data(), size, path.c_str());
  return std::string(buffer.data(), length < size ? length : size - 1);
}
const char kSeparator = '\\';
#else
std::string Answer(const std::string& path, const std::string& section, const std::string& key,
                   const std::string& defaultValue, uint32_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string contents;
  if (in) contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return tarvolin::ReadProfileString(contents, section, key, defaultValue, size);
}
const char kSeparator = '/';
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: profile_query <folder> <plan>\n");
    return 2;
  }
  std::ifstream plan(argv[2], std::ios::binary);
  if (!plan) {
    std::fprintf(stderr, "profile_query: cannot read the plan %s\n", argv[2]);
    return 2;
  }
  std::string folder = argv[1];
  std::string path;
  std::string line;
  std::string out;
  while (std::getline(plan, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() == 2 && fields[0] == "file") {
      path = folder + kSeparator + Unescape(fields[1]);
      out += "file " + fields[1] + "\n";
    } else if (fields.size() == 5 && fields[0] == "query") {
      std::string section = Unescape(fields[1]), key = Unescape(fields[2]), dflt = Unescape(fields[3]);
      for (const std::string& size : Split(fields[4], ',')) {
        std::string answer = Answer(path, section, key, dflt, static_cast<uint32_t>(std::stoul(size)));
        out += "[" + Escape(section) + "] " + Escape(key) + " (" + Escape(dflt) + ") " + size + ": " +
               Escape(answer) + "\n";
      }
    } else if (!line.empty()) {
      std::fprintf(stderr, "profile_query: bad plan line: %s\n", line.c_str());
      return 2;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
