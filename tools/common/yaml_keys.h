// YAML takes a key given twice in a mapping and keeps one of them without a
// word: a second, empty basic_auth_users of a web configuration would serve
// everyone, a second scale of a register name would change a value unseen.
// The files the tools read in YAML are searched for one first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace kelvor::common {

struct YamlKeyTwice {
  std::string key;
  // The mapping's place from the top: its keys, and "[i]" for the i-th item
  // (from 0) of a list; empty for the top mapping.
  std::vector<std::string> where;
  int first_line = 0, second_line = 0;  // from 1
};

// The first key given twice in a mapping of `node`, at any depth.
std::optional<YamlKeyTwice> FindYamlKeyTwice(const YAML::Node& node);

}  // namespace kelvor::common
