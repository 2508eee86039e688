// A host other than the runner: this program carries the host framework
// layer in its own executable and exports it (-rdynamic), links no library
// of ours, and loads kelvor_3.so the way a host with run-time plug-ins does.
// The plug-in has to bind to whatever host loads it, and unload cleanly so a
// host can reload it (reconfiguration, upgrade).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "plugin/zkm_provider.h"
#include "sim/simulator.h"
#include "support/scratch_dir.h"
#include "support/stdout_capture.h"
#include "zkm_controller.h"
#include "zkm_socket_device.h"

namespace {

namespace fs = std::filesystem;
using kelvor::testing::OutputCapture;
using kelvor::testing::ScratchDir;

// Counts publications and keeps the last published record.
class CountingController : public ZKMController {
 public:
  void OnSendSP(ZKMVDevice&, int data_id, const unsigned char* data, unsigned int length,
                bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++published;
    last_data_id = data_id;
    last_record.assign(data, data + length);
  }
  std::mutex mutex_;
  int published = 0;
  int last_data_id = 0;
  std::vector<unsigned char> last_record;
};

// A folder that holds the plug-in and nothing else: no host library beside
// it that the loader could fall back on.
class LonePluginFolder {
 public:
  LonePluginFolder() { fs::copy_file(KELVOR_PLUGIN_PATH, plugin()); }
  std::string plugin() const { return dir_ / "kelvor_3.so"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }

 private:
  ScratchDir dir_;
};

// Whether any mapping of this process comes from `path`.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const bool ends_with_path =
        line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0;
    if (ends_with_path) return true;
  }
  return false;
}

// One load-use-unload cycle: everything the plug-in made is gone before
// dlclose, as a host must ensure (its code and virtual tables live there).
void PollOnceThroughAFreshLoad(const std::string& plugin, int port) {
  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  {
    auto get_providers = reinterpret_cast<GetProvidersFn>(dlsym(handle, kGetProvidersSymbol));
    ASSERT_NE(get_providers, nullptr) << dlerror();
    std::vector<std::shared_ptr<Provider>> providers = get_providers();
    ASSERT_EQ(providers.size(), 1u);
    auto* factory = dynamic_cast<ZKMSocketDeviceProvider*>(providers[0].get());
    ASSERT_NE(factory, nullptr) << "the provider is not a ZKMSocketDeviceProvider to this host";

    auto host = std::make_shared<CountingController>();
    std::unique_ptr<ZKMSocketDevice> device(factory->create());
    ASSERT_NE(device, nullptr);
    Json::Value config;
    config["data_id"] = 7001;
    config["ip"] = "127.0.0.1";
    config["port"] = port;
    config["appSetting"]["b_mode"] = 0;  // no signal file to look for
    EXPECT_EQ(device->Init(host, /*number=*/1, config), 1);
    {
      OutputCapture quiet;
      EXPECT_EQ(device->InitSetting(config), 1);
      // A round whose reply comes past the library's response timeout, as
      // one may on a loaded machine, publishes nothing: up to three rounds,
      // until one completes.
      for (int round = 0; round < 3 && host->published == 0; ++round) {
        EXPECT_EQ(device->RefreshStatus(), 0);
      }
    }

    EXPECT_EQ(host->published, 1) << "one complete round publishes one record";
    EXPECT_EQ(host->last_data_id, 5156);
    ASSERT_EQ(host->last_record.size(), 1579u);
    std::uint32_t header = 0;
    std::memcpy(&header, host->last_record.data(), sizeof header);
    EXPECT_EQ(header, 7001u);
    EXPECT_EQ(device->DeviceType(), "kelvor_3");
  }
  ASSERT_EQ(dlclose(handle), 0) << dlerror();
}

TEST(SecondHost, LoadsPollsUnloadsAndReloadsThePlugin) {
  kelvor::sim::Simulator sim;
  LonePluginFolder folder;
  ASSERT_EQ(folder.entries(), std::vector<std::string>{"kelvor_3.so"});
  const std::string plugin = folder.plugin();

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("load " + std::to_string(cycle));
    PollOnceThroughAFreshLoad(plugin, sim.port());
    EXPECT_FALSE(Mapped(plugin)) << "dlclose left the plug-in mapped";
    EXPECT_EQ(dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the loader still holds the plug-in";
  }
}

}  // namespace
