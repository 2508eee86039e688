// A host may call back into a device from inside any hook that a round or a
// restore calls, on the same thread: the nested call must neither wait for
// itself nor run a round inside another. Calls from other threads keep
// taking turns with the round.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "device/kelvor_3.h"
#include "sim/simulator.h"
#include "support/stdout_capture.h"
#include "support/wired_device.h"
#include "zkm_controller.h"

namespace {

using kelvor::testing::DeviceConfig;
using kelvor::testing::OutputCapture;

// Fills json_data_ so that the evaluation hooks of modes 1 and 5 are called.
class FedDevice : public kelvor_3 {
 public:
  void GenJsonData() override { json_data_["t"] = 12.5; }
};

// Runs `nested` from inside the first call of hook `hook`, and keeps what
// the device published.
class CallbackController : public ZKMController {
 public:
  std::string hook;
  std::function<void(const unsigned char* record)> nested;
  std::vector<std::vector<unsigned char>> published;
  bool fired = false;

  void OnSendSP(ZKMVDevice&, int, const unsigned char* data, unsigned int length,
                bool) override {
    published.emplace_back(data, data + length);
    Hook("SendSP", data);
  }
  void OnReset(ZKMVDevice&) override { Hook("Reset"); }
  void OnCheckThreshold(ZKMVDevice&, const std::string&, const std::string&, float&,
                        int) override {
    Hook("CheckThreshold");
  }
  void OnCheckAOReport(ZKMVDevice&, const std::string&, float) override { Hook("CheckAOReport"); }
  void OnCheckThresholdBool(ZKMVDevice&, int, const std::string&, const std::string&,
                            const std::string&, const std::string&, bool,
                            std::uint16_t) override {
    Hook("CheckThresholdBool");
  }
  bool OnDoBatchCheckThreshold(ZKMVDevice&, std::vector<rule_value>&) override {
    Hook("DoBatchCheckThreshold");
    return false;
  }
  void OnSaveDeviceHistory(ZKMVDevice&, const unsigned char* data, unsigned int) override {
    Hook("SaveDeviceHistory", data);
  }

 private:
  void Hook(const char* name, const unsigned char* record = nullptr) {
    if (fired || hook != name) return;
    fired = true;  // once: a nested restore calls the same hooks again
    nested(record);
  }
};

enum class Outer { kPollingRound, kRestore };
enum class Nested { kRefresh, kRestore, kRestoreOwnRecord, kRefreshFromOtherThread, kInitSetting };

struct Case {
  const char* hook;
  int mode;  // the mode in which the device calls the hook
  Outer outer;
  Nested nested;
};

std::string Name(const testing::TestParamInfo<Case>& info) {
  static const char* outer[] = {"Round", "Restore"};
  static const char* nested[] = {"Refresh", "Restore", "RestoreOwnRecord", "RefreshElsewhere",
                                 "InitSetting"};
  return std::string(info.param.hook) + "_" + outer[static_cast<int>(info.param.outer)] + "_" +
         nested[static_cast<int>(info.param.nested)];
}

class ReentrantHook : public testing::TestWithParam<Case> {};

TEST_P(ReentrantHook, NestedCallCompletesWithoutARoundInsideARound) {
  const Case c = GetParam();
  kelvor::sim::Simulator sim;
  auto host = std::make_shared<CallbackController>();
  host->hook = c.hook;
  FedDevice device;
  const Json::Value config = DeviceConfig(7001, "127.0.0.1", sim.port());
  device.Init(host, 1, config);
  device.b_mode_ = c.mode;
  device.ai_signal_map_["t"] = {"AAABBBCCCD", "Temp"};
  device.bao_setting_map_["AAABBBCCCD"].delta_enabled = true;  // every change is due
  device.up_threshold_map_["t"] = threshold_entry{"A001", 10, 5, false, 2};

  // The record a nested restore hands in: recognisable from its header.
  std::vector<unsigned char> cached(sizeof(kelvor_3_Data_t), 0x5A);
  int nested_result = -2;
  std::string nested_error;
  host->nested = [&](const unsigned char* record) {
    switch (c.nested) {
      case Nested::kRefresh:
        nested_result = device.RefreshStatus();
        break;
      case Nested::kRestore:
        nested_result = device.LoadFromCache(cached.data(), static_cast<int>(cached.size()));
        break;
      case Nested::kRestoreOwnRecord:
        ASSERT_NE(record, nullptr);
        std::memcpy(cached.data(), record, cached.size());
        nested_result = device.LoadFromCache(record, static_cast<int>(cached.size()));
        break;
      case Nested::kRefreshFromOtherThread:
        std::thread([&] { nested_result = device.RefreshStatus(); }).join();
        break;
      case Nested::kInitSetting:
        try {
          device.InitSetting(config);
        } catch (const std::logic_error& e) {
          nested_error = e.what();
        }
        break;
    }
  };

  {
    OutputCapture quiet;
    if (c.outer == Outer::kPollingRound) {
      EXPECT_EQ(device.RefreshStatus(), 0);
    } else {
      std::vector<unsigned char> outer_record(sizeof(kelvor_3_Data_t), 0x11);
      EXPECT_EQ(device.LoadFromCache(outer_record.data(), static_cast<int>(outer_record.size())),
                1);
    }
  }

  ASSERT_TRUE(host->fired) << "the device never called " << c.hook;
  const std::size_t outer_requests = c.outer == Outer::kPollingRound ? 564 : 0;
  EXPECT_EQ(sim.requests().size(), outer_requests) << "a nested call polled";
  EXPECT_EQ(device.poll_flag_, 0);
  EXPECT_EQ(device.modbus_ctx_, nullptr);
  EXPECT_TRUE(device.rule_values_.empty());

  const bool restores = c.nested == Nested::kRestore || c.nested == Nested::kRestoreOwnRecord;
  ASSERT_EQ(host->published.size(), restores ? 2u : 1u);
  switch (c.nested) {
    case Nested::kRefresh:
    case Nested::kRefreshFromOtherThread:
      EXPECT_EQ(nested_result, 0);
      break;
    case Nested::kRestore:
    case Nested::kRestoreOwnRecord: {
      EXPECT_EQ(nested_result, 1);
      // The nested restore published the record it was given, with a new
      // time stamp; the record then stays the device's.
      const auto& restored = host->published[1];
      const std::size_t body = restored.size() - 7;
      EXPECT_EQ(std::memcmp(restored.data(), cached.data(), body), 0);
      EXPECT_EQ(std::memcmp(&device.data_, cached.data(), body), 0);
      break;
    }
    case Nested::kInitSetting:
      EXPECT_NE(nested_error.find("InitSetting called from inside a round"), std::string::npos)
          << nested_error;
      break;
  }
}

std::vector<Case> AllCases() {
  const std::vector<std::pair<const char*, int>> hooks = {
      {"SendSP", 0},         {"Reset", 0},
      {"CheckThreshold", 1}, {"CheckAOReport", 1},
      {"CheckThresholdBool", 5}, {"DoBatchCheckThreshold", 0},
      {"SaveDeviceHistory", 0}};
  std::vector<Case> cases;
  for (const auto& [hook, mode] : hooks) {
    for (Outer outer : {Outer::kPollingRound, Outer::kRestore}) {
      for (Nested nested : {Nested::kRefresh, Nested::kRestore, Nested::kRefreshFromOtherThread,
                            Nested::kInitSetting}) {
        cases.push_back({hook, mode, outer, nested});
      }
    }
  }
  // A host that hands back the very record it was given.
  cases.push_back({"SendSP", 0, Outer::kPollingRound, Nested::kRestoreOwnRecord});
  cases.push_back({"SaveDeviceHistory", 1, Outer::kRestore, Nested::kRestoreOwnRecord});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Hooks, ReentrantHook, testing::ValuesIn(AllCases()), Name);

}  // namespace
