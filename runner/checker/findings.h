// Findings of the checker and the catalogue of their ids.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tarvolin::checker {

// error: the script will not do what it plainly says; warning: probably not
// what was meant; note: worth knowing.
enum class Level { Error, Warning, Note };

const char* LevelName(Level level);

struct Rule {
  const char* id;
  Level level;
  const char* summary;
};

// Every finding id with its level, in the order docs/checks.md lists them.
const std::vector<Rule>& Rules();
// The rule of an id; null for an unknown id.
const Rule* FindRule(const std::string& id);

struct Finding {
  std::string file;  // as the user named it (the script) or as the script names it (a dta file)
  int line;          // 1-based; 0 when no line fits
  std::string id;
  Level level;
  std::string message;
};

// Findings in the order they were made, without the ignored ids.
class FindingList {
 public:
  explicit FindingList(std::set<std::string> ignored = {}) : ignored_(std::move(ignored)) {}
  void Add(const std::string& file, int line, const std::string& id, const std::string& message);
  const std::vector<Finding>& All() const { return findings_; }
  int Count(Level level) const;

 private:
  std::set<std::string> ignored_;
  std::vector<Finding> findings_;
};

}  // namespace tarvolin::checker
