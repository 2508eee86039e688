// The site configuration: which devices to create and what each one's
// Init and InitSetting receive.
//
//   {"devices": [
//     {"number": 1, "data_id": 7001, "ip": "127.0.0.1", "port": 1502,
//      "name": "Supply fan room B",
//      "appSetting": {"b_mode": 1}, "thresholdSetting": {...}}, ...]}
//
// Each device object is handed to the device whole, other keys included;
// "name" and "metrics_registers" are the runner's alone, for its lines and
// metrics.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::site {

struct DeviceConfig {
  unsigned int number = 0;
  std::uint32_t data_id = 0;
  std::string ip;
  std::uint16_t port = 0;
  std::string name;  // empty when the entry has none
  // "metrics_registers": whether its kelvor_register series are on the
  // metrics page ("all") or not ("none"); unset: as the run says.
  std::optional<bool> metrics_registers;
  Json::Value json;  // the object Init and InitSetting receive
};

struct AddressOverride {
  std::string ip;
  std::uint16_t port = 0;
};

// Reads and checks `path`. Throws RunnerError: a syntax error names the file,
// line and column; a device of the wrong shape names the device and the key.
// An override replaces "ip" and "port" of every device (and makes them
// optional in the file).
std::vector<DeviceConfig> ReadSiteConfig(const std::string& path,
                                         const std::optional<AddressOverride>& address);

}  // namespace kelvor::site
