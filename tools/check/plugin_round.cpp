#include "check/plugin_round.h"

#include <chrono>
#include <memory>

#include <json/value.h>

#include "common/errors.h"
#include "common/null_buffer.h"
#include "modbus/kelvor_3_data.h"
#include "site/device_setup.h"
#include "zkm_controller.h"
#include "zkm_socket_device.h"

namespace zkm_host {

namespace {

// Keeps what the device publishes; nothing else of the host is needed.
class CheckController : public ZKMController {
 public:
  void OnSendSP(ZKMVDevice&, int data_id, const unsigned char* data, unsigned int length,
                bool) override {
    ++published;
    last_data_id = data_id;
    last.assign(data, data + length);
  }
  int published = 0;
  int last_data_id = 0;
  std::vector<unsigned char> last;
};

}  // namespace

PluginRound RunPluginRound(const PluginLibrary& library, const std::string& ipv4,
                           std::uint16_t port) {
  std::vector<std::shared_ptr<Provider>> providers = library.GetProviders();
  ZKMSocketDeviceProvider& provider = SocketDeviceProvider(providers, library.path());
  auto host = std::make_shared<CheckController>();
  PluginRound round;
  {
    Json::Value config;
    config["data_id"] = 0;
    config["ip"] = ipv4;
    config["port"] = port;
    config["appSetting"]["b_mode"] = 0;
    kelvor::tools::QuietCout quiet;  // the plug-in's diagnostic lines are not part of the report
    SetUpDevice set_up = SetUp(provider, host, /*number=*/1, config, ".");
    if (!set_up.failed_step.empty()) {
      throw RunnerError("the plug-in's device could not be set up: " + set_up.failed_step +
                        " failed: " + set_up.why);
    }
    std::unique_ptr<ZKMSocketDevice> device = std::move(set_up.device);
    const auto start = std::chrono::steady_clock::now();
    device->RefreshStatus();
    round.milliseconds = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  }
  round.completed = host->published == 1 && host->last_data_id == kKelvor3DataId &&
                    host->last.size() == kRecordSize;
  if (round.completed) round.record = std::move(host->last);
  return round;
}

}  // namespace zkm_host
