// Several host threads polling one device while control codes arrive: rounds
// must not share or free each other's connection.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/kelvor_3.h"
#include "sim/simulator.h"
#include "support/stdout_capture.h"
#include "support/wired_device.h"

namespace {

using kelvor::testing::OutputCapture;
using kelvor::testing::WiredDevice;

TEST(PollingConcurrency, OverlappingCallsRunOneRoundAtATime) {
  kelvor::sim::Simulator sim;
  WiredDevice<> dut(7001, "127.0.0.1", sim.port());
  kelvor_3& device = dut.device;

  OutputCapture quiet;  // one "rvSize is" line per round
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 3; ++t) {
    pollers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) device.RefreshStatus();
    });
  }
  std::thread control([&] {
    const char payload[] = R"({"signal_id":"x"})";
    int written = 0;
    while (!stop) {
      device.DeviceIoControl(320, payload, sizeof payload - 1, nullptr, 0, written);
      // Back to idle, as a round that ends would leave it.
      device.poll_flag_ = 0;
      std::this_thread::yield();
    }
  });
  for (auto& t : pollers) t.join();
  stop = true;
  control.join();
  quiet.Take();

  EXPECT_EQ(device.modbus_ctx_, nullptr);
  // Every completed round published once, and every round read the whole map
  // on a connection of its own.
  const auto published = dut.host->calls_of("SendSP").size();
  EXPECT_GE(published, 1u);
  EXPECT_EQ(dut.host->calls_of("SaveDeviceHistory").size(), published);
  EXPECT_LE(published, sim.connections_accepted());
}

}  // namespace
