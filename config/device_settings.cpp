/*
 * Reads the evaluation mode from the configuration, turning b_mode into text first so that
 * strings, numbers and Booleans all go through atoi.
 */
#include "config/device_settings.h"

#include <cstdlib>
#include <string>

std::string TextForm(const Json::Value& value) { return value.asString(); }

std::optional<int> ReadMode(const Json::Value& config) {
  const Json::Value& app = config["appSetting"];
  if (!app.isObject()) return std::nullopt;
  const Json::Value& mode = app["b_mode"];
  if (mode.isNull()) return std::nullopt;
  // A Boolean true becomes "true", which atoi reads as 0; the number 5 becomes "5" and reads as 5.
  return std::atoi(TextForm(mode).c_str());
}
