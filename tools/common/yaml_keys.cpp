/*
 * Walks a YAML tree depth first, pushing each step onto one shared path vector and popping it on
 * return, and stops at the first repeated scalar key.
 */
#include "common/yaml_keys.h"

#include <map>

namespace kelvor::common {

namespace {

std::optional<YamlKeyTwice> Find(const YAML::Node& node, std::vector<std::string>& where) {
  if (node.IsSequence()) {
    std::size_t i = 0;
    for (const auto& item : node) {
      where.push_back("[" + std::to_string(i++) + "]");
      if (auto twice = Find(item, where)) return twice;
      where.pop_back();
    }
    return std::nullopt;
  }
  if (!node.IsMap()) return std::nullopt;
  std::map<std::string, YAML::Mark> given;
  for (const auto& entry : node) {
    // A key that is not a scalar is never checked for repeats, and its children are reached under
    // an empty path step.
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    if (entry.first.IsScalar()) {
      if (const auto first = given.find(key); first != given.end()) {
        // Mark lines count from 0, so both lines are moved to count from 1.
        return YamlKeyTwice{key, where, first->second.line + 1, entry.first.Mark().line + 1};
      }
      given.emplace(key, entry.first.Mark());
    }
    where.push_back(key);
    if (auto twice = Find(entry.second, where)) return twice;
    where.pop_back();
  }
  return std::nullopt;
}

}  // namespace

std::optional<YamlKeyTwice> FindYamlKeyTwice(const YAML::Node& node) {
  std::vector<std::string> where;
  return Find(node, where);
}

}  // namespace kelvor::common
