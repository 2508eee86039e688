// Setting a device up as a host does: create through the provider, Init,
// InitSetting. Shared by a run and by `zkm-host check`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "plugin/zkm_provider.h"
#include "zkm_controller.h"
#include "zkm_socket_device.h"

namespace kelvor::site {

struct SetUpDevice {
  // The device, also when a step after create failed (the caller forgets
  // and destroys it); null when create gave none.
  std::unique_ptr<ZKMSocketDevice> device;
  std::string failed_step;  // "create", "Init" or "InitSetting"; empty when set up
  std::string why;          // what went wrong in that step
  bool init_accepted = true;  // Init returned 1
};

// Runs the three steps for the device `number` with its JSON object, in the
// site folder `site`. `created` sees the device right after create, before
// Init can call back into the host. A signal file the plug-in would read
// that is not a regular file (a FIFO would hold InitSetting up for ever)
// fails InitSetting before it is called. Exceptions of the plug-in are
// caught and reported in the result.
SetUpDevice SetUp(ZKMSocketDeviceProvider& provider, const std::shared_ptr<ZKMController>& host,
                  unsigned int number, const Json::Value& config, const std::string& site,
                  const std::function<void(ZKMSocketDevice&)>& created = {});

}  // namespace kelvor::site
