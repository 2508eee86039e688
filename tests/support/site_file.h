// What the tests give zkm-host to run: a site file of devices on loopback,
// the signal file they read, and the value the simulator's pattern puts at a
// register map entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/register_map.h"
#include "sim/simulator.h"
#include "support/scratch_dir.h"

namespace kelvor::testing {

struct SiteDevice {
  unsigned number;
  std::uint32_t data_id;
  int port;
  std::string ip = "127.0.0.1";
};

// The site file's JSON: each device in mode 1 at its address.
inline std::string SiteJson(const std::vector<SiteDevice>& devices) {
  std::string json = "{\"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const SiteDevice& d = devices[i];
    json += (i ? ",\n" : "\n") + std::string("  {\"number\": ") + std::to_string(d.number) +
            ", \"data_id\": " + std::to_string(d.data_id) + ", \"ip\": \"" + d.ip +
            "\", \"port\": " + std::to_string(d.port) + ", \"appSetting\": {\"b_mode\": 1}}";
  }
  return json + "\n]}\n";
}

// Devices numbered 1..count, data ids 7001.., all at `port`.
inline std::vector<SiteDevice> NumberedDevices(unsigned count, int port) {
  std::vector<SiteDevice> devices;
  for (unsigned n = 1; n <= count; ++n) devices.push_back({n, 7000 + n, port});
  return devices;
}

// The signal file every device of the test sites reads (by device type).
inline constexpr char kSignalFile[] =
    "[AI]\n"
    "supply_temp = 051301001,Supply air temperature\n"
    "return_temp = 051302001,Return air temperature\n"
    "[ALARM]\n"
    "high_temp = 051401001,Return air temperature high\n";

// Writes site/site.json with `devices` and site/ini/kelvor_3.ini under `dir`.
inline void WriteSite(const ScratchDir& dir, const std::vector<SiteDevice>& devices) {
  dir.Write("site/site.json", SiteJson(devices));
  dir.Write("site/ini/kelvor_3.ini", kSignalFile);
}

// The value a round reads at entry `e` from a simulator serving pattern
// generation `generation`: 32-bit values as first register + 65536 x second.
constexpr std::uint32_t ExpectedValue(const RegisterEntry& e, std::uint32_t generation) {
  std::uint32_t value = kelvor::sim::PatternValue(e.start, generation);
  if (e.count == 2) {
    value += 65536u * kelvor::sim::PatternValue(static_cast<std::uint16_t>(e.start + 1), generation);
  }
  return value;
}

}  // namespace kelvor::testing
