// Reads the samples of a Prometheus text exposition back, as a scraper
// would: `name{label="value",...} number`, label values unescaped. Comment
// lines are skipped; a line that is not a sample throws.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvor::testing {

// One sample read back from a line. A key given twice in one line keeps its last value.
struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Goes line by line, and the last line needs no newline. The name runs up to the first '{' or
// space, then come the labels, then one space and a number that must end the line. For example,
// `up{job="a\"b"} 1` gives the name up, the label job = a"b and the value 1.
inline std::vector<MetricSample> ParseExposition(const std::string& text) {
  std::vector<MetricSample> samples;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&line](const char* why) {
      return std::runtime_error(std::string(why) + " in line: " + line);
    };
    MetricSample s;
    std::size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) throw bad("no value");
    s.name = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      // `at()` throws std::out_of_range when a line ends inside the braces or a quoted value.
      while (line.at(i) != '}') {
        const std::size_t eq = line.find("=\"", i);
        if (eq == std::string::npos) throw bad("a label without =\"");
        const std::string key = line.substr(i, eq - i);
        std::string value;
        for (i = eq + 2; line.at(i) != '"'; ++i) {
          if (line[i] != '\\') {
            value += line[i];
            continue;
          }
          const char escaped = line.at(++i);
          // `\n` becomes a newline, and any other escaped character stands for itself, so `\\` and
          // `\"` keep their second character.
          value += escaped == 'n' ? '\n' : escaped;
        }
        s.labels[key] = value;
        ++i;
        // A comma is skipped when there is one, so `{a="1",}` reads like `{a="1"}`.
        if (line.at(i) == ',') ++i;
      }
      ++i;
    }
    if (line.at(i) != ' ') throw bad("no space before the value");
    std::size_t used = 0;
    s.value = std::stod(line.substr(i + 1), &used);
    // `used` counts the characters stod read, so a trailing timestamp such as `x 1 1700` throws
    // here.
    if (i + 1 + used != line.size()) throw bad("text after the value");
    samples.push_back(std::move(s));
  }
  return samples;
}

// The samples named `name` whose labels include all of `labels`.
inline std::vector<MetricSample> Select(const std::vector<MetricSample>& samples,
                                        const std::string& name,
                                        const std::map<std::string, std::string>& labels = {}) {
  std::vector<MetricSample> found;
  for (const MetricSample& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [key, value] : labels) {
      const auto it = s.labels.find(key);
      // An empty `labels` keeps every sample named `name`.
      match = match && it != s.labels.end() && it->second == value;
    }
    if (match) found.push_back(s);
  }
  return found;
}

}  // namespace kelvor::testing
