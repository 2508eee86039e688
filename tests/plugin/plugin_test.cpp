// The plug-in as a host sees it: loaded with dlopen, its factory found by
// name, devices created, initialised and destroyed through the host's types.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <typeinfo>

#include <gtest/gtest.h>

#include "device/kelvor_3.h"
#include "plugin/kelvor_3_provider.h"
#include "plugin/zkm_provider.h"
#include "sim/simulator.h"
#include "support/recording_controller.h"

namespace {

class PluginLibrary {
 public:
  PluginLibrary() : handle_(dlopen(KELVOR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~PluginLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle() const { return handle_; }
  GetProvidersFn get_providers() const {
    return reinterpret_cast<GetProvidersFn>(dlsym(handle_, kGetProvidersSymbol));
  }

 private:
  void* handle_;
};

TEST(Plugin, LoadsAndHandsOutOneNewProviderPerCall) {
  PluginLibrary lib;
  ASSERT_NE(lib.handle(), nullptr) << dlerror();
  GetProvidersFn get_providers = lib.get_providers();
  ASSERT_NE(get_providers, nullptr) << dlerror();

  auto first = get_providers();
  auto second = get_providers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());
  // Types of the library are hidden, so compare the mangled names.
  EXPECT_STREQ(typeid(*first[0]).name(), typeid(kelvor_3Provider).name());
}

TEST(Plugin, CreatesIndependentDevicesWithTheirConstructionValues) {
  PluginLibrary lib;
  ASSERT_NE(lib.handle(), nullptr) << dlerror();
  auto providers = lib.get_providers()();
  auto* factory = static_cast<ZKMSocketDeviceProvider*>(providers[0].get());

  std::unique_ptr<ZKMSocketDevice> a(factory->create());
  std::unique_ptr<ZKMSocketDevice> b(factory->create());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a.get(), b.get());

  for (ZKMSocketDevice* base : {a.get(), b.get()}) {
    const auto& d = static_cast<const kelvor_3&>(*base);
    EXPECT_EQ(d.DeviceType(), "kelvor_3");
    EXPECT_EQ(d.slave_id_, 1);
    EXPECT_EQ(d.b_mode_, 1);
    EXPECT_EQ(d.control_status_, -1);
    EXPECT_EQ(d.modbus_ctx_, nullptr);
    EXPECT_TRUE(d.json_data_.isNull());
    EXPECT_TRUE(d.alarm_ref_map_.empty() && d.signal_name_map_.empty() &&
                d.ini_alarm_map_.empty() && d.ai_signal_map_.empty());
    EXPECT_TRUE(d.up_threshold_map_.empty() && d.up2_threshold_map_.empty() &&
                d.low_threshold_map_.empty() && d.low2_threshold_map_.empty());
    static const unsigned char zeros[sizeof(kelvor_3_Data_t)] = {};
    EXPECT_EQ(std::memcmp(&d.data_, zeros, sizeof zeros), 0);
  }
  static_cast<kelvor_3&>(*a).b_mode_ = 5;
  EXPECT_EQ(static_cast<kelvor_3&>(*b).b_mode_, 1);
}

TEST(Plugin, InitPassesEverythingOnAndReportsSuccessWhateverTheHostSays) {
  auto host = std::make_shared<RecordingController>();
  kelvor_3 device;
  Json::Value config;
  config["data_id"] = 4242;  // no address: the host's own Init reports 0
  EXPECT_EQ(device.Init(host, /*number=*/17, config), 1);
  ASSERT_EQ(host->ops(), std::vector<std::string>{"Init"});
  EXPECT_EQ(host->calls()[0].args[0], "17");
  EXPECT_EQ(host->calls()[0].args[1], config.toStyledString());
  EXPECT_EQ(device.DataId(), 4242u);
  EXPECT_EQ(device.controller(), host);
}

TEST(Plugin, DestroyingADeviceClosesAContextThatIsStillOpen) {
  kelvor::sim::Simulator sim;
  auto* device = new kelvor_3();
  device->modbus_ctx_ = modbus_new_tcp("127.0.0.1", sim.port());
  ASSERT_EQ(modbus_connect(device->modbus_ctx_), 0);
  const int fd = modbus_get_socket(device->modbus_ctx_);
  struct stat before {};
  ASSERT_EQ(fstat(fd, &before), 0);
  delete static_cast<VDeviceInterface*>(device);  // through the host's virtual destructor
  // The simulator may accept the connection only now and be handed the same
  // descriptor number, so compare the socket itself rather than the number.
  struct stat now {};
  const bool same_socket =
      fstat(fd, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
  EXPECT_FALSE(same_socket) << "the device's socket is still open";
}

// With the Itanium C++ ABI a pointer to a virtual member function holds the
// function's vtable offset; ARM keeps the "virtual" bit in the adjustment.
template <typename Pmf>
long Slot(Pmf pmf) {
  struct {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
  } rep;
  static_assert(sizeof(Pmf) == sizeof rep);
  std::memcpy(&rep, &pmf, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
  if ((rep.adj & 1) == 0) return -1;
  return static_cast<long>(rep.ptr / sizeof(void*));
#else
  if ((rep.ptr & 1) == 0) return -1;
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
#endif
}

// Hosts built elsewhere call the device through these slots: a header change
// that moves one breaks every installed host.
TEST(Plugin, VirtualOperationsSitInTheirSlots) {
  using K = kelvor_3;
  using Buffers = std::vector<boost::asio::const_buffer>;
  EXPECT_EQ(Slot(&K::Get_Value), 0);
  EXPECT_EQ(Slot(static_cast<int (K::*)(const std::string&)>(&K::LoadFromCache)), 1);
  EXPECT_EQ(Slot(static_cast<int (K::*)(const unsigned char*, int)>(&K::LoadFromCache)), 2);
  EXPECT_EQ(Slot(&K::DataId), 3);
  EXPECT_EQ(Slot(&K::DeviceType), 4);
  EXPECT_EQ(Slot(&K::DeviceIoControl), 5);
  EXPECT_EQ(Slot(&K::RoundDone), 6);
  EXPECT_EQ(Slot(&K::UseControllerDb), 7);
  // Slots 8 and 9: the complete-object and deleting destructors.
  EXPECT_EQ(Slot(&K::Reset), 10);
  EXPECT_EQ(Slot(&K::InitV), 11);
  EXPECT_EQ(Slot(&K::Init), 12);
  EXPECT_EQ(Slot(&K::InitSetting), 13);
  EXPECT_EQ(Slot(&K::IsSupportDevice), 14);
  EXPECT_EQ(Slot(&K::GetChildVDevice), 15);
  EXPECT_EQ(Slot(&K::GetAllChildVDevices), 16);
  EXPECT_EQ(Slot(&K::SendSP), 17);
  EXPECT_EQ(Slot(&K::SendDelayData), 18);
  EXPECT_EQ(Slot(&K::SendDoData), 19);
  EXPECT_EQ(Slot(&K::ReadDi), 20);
  EXPECT_EQ(Slot(&K::ReadAi), 21);
  EXPECT_EQ(Slot(&K::Get_SP_Value), 22);
  EXPECT_EQ(Slot(&K::process), 23);
  EXPECT_EQ(Slot(&K::process_data), 24);
  EXPECT_EQ(Slot(&K::OnConnected), 25);
  EXPECT_EQ(Slot(&K::RefreshStatus), 26);
  EXPECT_EQ(Slot(&K::StartSocket), 27);
  EXPECT_EQ(Slot(&K::CloseSocket), 28);
  EXPECT_EQ(Slot(static_cast<int (K::*)(const unsigned char*, unsigned int)>(&K::SendSocketData)),
            29);
  EXPECT_EQ(
      Slot(static_cast<int (K::*)(int, const unsigned char*, unsigned int)>(&K::SendSocketData)),
      30);
  EXPECT_EQ(Slot(static_cast<int (K::*)(const Buffers&)>(&K::SendSocketData)), 31);
  EXPECT_EQ(Slot(static_cast<int (K::*)(int, const Buffers&)>(&K::SendSocketData)), 32);
  EXPECT_EQ(Slot(&K::RunCheckThreshold), 33);
  EXPECT_EQ(Slot(&K::GenJsonData), 34);
}

}  // namespace
