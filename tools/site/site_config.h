// The site configuration: which devices to create and what each one's
// Init and InitSetting receive.
//
//   {"devices": [
//     {"number": 1, "data_id": 7001, "ip": "127.0.0.1", "port": 1502,
//      "name": "Supply fan room B", "register_names": "names.yml",
//      "appSetting": {"b_mode": 1}, "thresholdSetting": {...}}, ...]}
//
// Each device object is handed to the device whole, other keys included;
// "name", "metrics_registers" and "register_names" are the runner's alone,
// for its lines, metrics and pages.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "names/register_names.h"

namespace kelvor::site {

struct DeviceConfig {
  unsigned int number = 0;
  std::uint32_t data_id = 0;
  std::string ip;
  std::uint16_t port = 0;
  std::string name;  // empty when the entry has none
  // "metrics_registers": which of its values are on the metrics page
  // ("all", "named", "none"); unset: as the run says.
  std::optional<metrics::RegisterSeries> metrics_registers;
  // "register_names", a file relative to the site file's folder; empty
  // when the entry has none.
  std::string register_names;
  // The names its values go by: its own file's, or the run's
  // (--register-names); null when neither names them. Set by
  // ReadRegisterNamesOf.
  std::shared_ptr<const names::RegisterNames> names;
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

// Reads the register names file of each device of `devices` (of the site
// file `path`): its "register_names", else `run_names` (--register-names,
// empty for none), each file once. Throws RunnerError for a file refused,
// and for a device whose values are to be shown "named" (its
// "metrics_registers", else `run_series`) without a names file.
void ReadRegisterNamesOf(std::vector<DeviceConfig>& devices, const std::string& path,
                         const std::string& run_names, metrics::RegisterSeries run_series);

}  // namespace kelvor::site
