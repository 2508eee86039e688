// A device wired to a recording controller, as a host would set it up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "device/kelvor_3.h"
#include "support/recording_controller.h"

namespace kelvor::testing {

// The configuration Init gets: the data id, and the address and port when given.
Json::Value DeviceConfig(std::uint32_t data_id, const std::string& ip = "", int port = 0);

// A device of type D initialised against a recording controller, the calls
// of Init already forgotten. The data id is 7001 unless said otherwise:
// deliberately not 5156, which the device publishes under.
template <typename D = kelvor_3>
struct WiredDevice {
  std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
  std::unique_ptr<D> owner = std::make_unique<D>();
  D& device = *owner;

  explicit WiredDevice(std::uint32_t data_id = 7001, const std::string& ip = "", int port = 0) {
    device.Init(host, /*number=*/1, DeviceConfig(data_id, ip, port));
    host->clear();
  }
};

}  // namespace kelvor::testing
