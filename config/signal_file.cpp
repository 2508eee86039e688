/*
 * Finds a device's signal file by probing candidate paths in order and, for an INI file, splits
 * its AI and ALARM sections into the caller's maps. LoadSignalSettings runs the sequence:
 * FindSignalFile picks the path, LoadSignalFile fills the maps, and then the whole AI map is
 * printed, including entries stored by earlier calls.
 */
#include "config/signal_file.h"

#include <unistd.h>

#include <ostream>
#include <utility>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/signal_file_paths.h"

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string FindSignalFile(std::uint32_t data_id, const std::string& device_type) {
  for (std::string& path : SignalFileCandidates(".", data_id, device_type)) {
    // F_OK tests only that the path exists, so the first existing candidate wins.
    if (::access(path.c_str(), F_OK) == 0) return std::move(path);
  }
  return {};
}

void LoadSignalFile(const std::string& path, AiSignalMap& ai, AlarmMap& alarm) {
  boost::property_tree::ptree tree;
  boost::property_tree::ini_parser::read_ini(path, tree);
  for (const auto& [key, node] : tree.get_child("AI")) {
    const std::string& value = node.data();
    const auto comma = value.find(',');
    if (comma == std::string::npos) {
      // A value with no comma serves as both id and name: "A12" becomes ("A12", "A12").
      ai[key] = {value, value};
    } else {
      // Only the first comma splits: "A1,Temp,x" gives ("A1", "Temp,x").
      ai[key] = {value.substr(0, comma), value.substr(comma + 1)};
    }
  }
  for (const auto& [key, node] : tree.get_child("ALARM")) {
    const std::string& value = node.data();
    // With no comma, find gives npos and substr keeps the whole value; "7,high" stores "7".
    alarm[key] = value.substr(0, value.find(','));
  }
}

void LoadSignalSettings(std::uint32_t data_id, const std::string& device_type, AiSignalMap& ai,
                        AlarmMap& alarm, std::ostream& out) {
  const std::string path = FindSignalFile(data_id, device_type);
  if (path.empty()) {
    out << "data_id:" << data_id << " model:" << device_type << " b ini not found" << std::endl;
  }
  // Printed even when the path is empty, after the not-found line.
  out << "parse ini/yaml filename:" << path << std::endl;
  if (path.empty()) return;
  // A YAML signal file is found but not read; the maps keep what they hold.
  if (EndsWith(path, ".ini")) LoadSignalFile(path, ai, alarm);
  out << "AI " << data_id << std::endl;
  for (const auto& [key, signal] : ai) {
    out << "first:" << key << " second:" << signal.first << " name:" << signal.second
        << std::endl;
  }
}
