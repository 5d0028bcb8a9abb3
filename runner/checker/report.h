// The findings written as compiler-style lines, JSON or SARIF 2.1.0.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "checker/findings.h"

namespace tarvolin::checker {

// file:line: level: message [id]
void WriteTextReport(const std::vector<Finding>& findings, std::ostream& out);
void WriteJsonReport(const std::vector<Finding>& findings, std::ostream& out);
void WriteSarifReport(const std::vector<Finding>& findings, const std::string& toolName,
                      std::ostream& out);

// A JSON string literal of 8-bit text (bytes above 127 taken as Latin-1).
std::string JsonString(const std::string& text);
// A URI reference for a local or Windows path.
std::string PathUri(const std::string& path);

}  // namespace tarvolin::checker
