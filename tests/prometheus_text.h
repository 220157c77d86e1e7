// A checker of the Prometheus text exposition format for tests: every line
// a `# HELP name text`, a `# TYPE name gauge|counter`, or a sample
// `name{label="value",...} number` of a family whose HELP and TYPE came
// before it, each family once, the text ending in a line end.
#ifndef XRIT_TESTS_PROMETHEUS_TEXT_H
#define XRIT_TESTS_PROMETHEUS_TEXT_H

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace xrit::testing {

struct PromText {
  std::vector<std::string> problems;           // empty when the text keeps the rules
  std::map<std::string, std::string> samples;  // "name{labels}" (as written) -> value
  std::map<std::string, std::string> types;    // family -> type
};

inline PromText readPromText(const std::string& text) {
  PromText read;
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*")*\})? ([-+]?[0-9]+(\.[0-9]+)?))");
  if (!text.empty() && text.back() != '\n') read.problems.push_back("no line end at the end");
  std::set<std::string> helped, samplesSeen;
  size_t from = 0;
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string line = text.substr(from, end - from);
    std::smatch match;
    if (std::regex_match(line, match, help)) {
      if (!helped.insert(match[1]).second) read.problems.push_back("HELP twice: " + line);
    } else if (std::regex_match(line, match, type)) {
      if (!helped.contains(match[1]) || read.types.contains(match[1])) {
        read.problems.push_back("TYPE out of place: " + line);
      }
      read.types[match[1]] = match[2];
    } else if (std::regex_match(line, match, sample)) {
      if (!read.types.contains(match[1])) read.problems.push_back("no TYPE before: " + line);
      std::string key = line.substr(0, line.rfind(' '));
      if (!read.samples.emplace(key, match[7]).second) read.problems.push_back("twice: " + line);
    } else {
      read.problems.push_back("not a line of the format: " + line);
    }
  }
  return read;
}

}  // namespace xrit::testing

#endif  // XRIT_TESTS_PROMETHEUS_TEXT_H
