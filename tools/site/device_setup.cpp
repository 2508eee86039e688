/*
 * Builds one device the way a host does: the provider creates it, the optional callback sees it,
 * Init receives the host, number and JSON, then the signal file is checked and InitSetting runs.
 * `failed_step` always names the step under way, so an exception caught below is reported against
 * it. Only a pass through every step clears it.
 */
#include "site/device_setup.h"

#include <exception>

#include "common/files.h"

namespace kelvor::site {

using common::RefuseUnlessRegular;
using common::SignalFileRead;

SetUpDevice SetUp(ZKMSocketDeviceProvider& provider, const std::shared_ptr<ZKMController>& host,
                  unsigned int number, const Json::Value& config, const std::string& site,
                  const std::function<void(ZKMSocketDevice&)>& created) {
  SetUpDevice result;
  result.failed_step = "create";
  try {
    result.device.reset(provider.create());
    if (!result.device) {
      result.why = "the provider returned no device";
      return result;
    }
    if (created) created(*result.device);
    result.failed_step = "Init";
    // An Init result other than 1 is only recorded, and InitSetting still runs.
    result.init_accepted = result.device->Init(host, number, config) == 1;
    result.failed_step = "InitSetting";
    const std::string signal_file =
        SignalFileRead(site, result.device->DataId(), result.device->DeviceType());
    if (!signal_file.empty()) RefuseUnlessRegular(signal_file, "signal file");
    result.device->InitSetting(config);
  } catch (const std::exception& e) {
    result.why = e.what();
    return result;
  } catch (...) {
    result.why = "an exception that is not a std::exception";
    return result;
  }
  result.failed_step.clear();
  return result;
}

}  // namespace kelvor::site
