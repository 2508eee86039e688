// Reconfiguring a running device: InitSetting fills the maps that rounds read
// while holding the lock rounds take, and lets it go before the host's own
// settings run (a host that completes a round from there must not deadlock).
#include <cstdint>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/kelvor_3.h"
#include "support/lock_probe.h"
#include "support/scratch_dir.h"
#include "support/stdout_capture.h"
#include "support/test_support.h"
#include "support/wired_device.h"

namespace {

using kelvor::testing::CoutCapture;
using kelvor::testing::CoutRedirect;
using kelvor::testing::LockedElsewhere;
using kelvor::testing::ScratchWorkDir;
using kelvor::testing::WiredDevice;

constexpr std::uint32_t kDataId = 7001;

// Stands in for std::cout's buffer: notes, for each line written, whether the
// device lock was held when the line ended.
class LockProbeBuf : public std::streambuf {
 public:
  explicit LockProbeBuf(std::mutex& m) : m_(m) {}
  std::vector<std::pair<std::string, bool>> lines;  // line, lock held

 protected:
  int overflow(int c) override {
    if (c == '\n') {
      lines.emplace_back(current_, LockedElsewhere(m_));
      current_.clear();
    } else if (c != traits_type::eof()) {
      current_ += static_cast<char>(c);
    }
    return traits_type::not_eof(c);
  }

 private:
  std::mutex& m_;
  std::string current_;
};

struct LockCase {
  const char* name;
  const char* config;
  std::string filled_line;  // written once the maps are filled, before InitSetting returns
};

TEST(SettingsLock, MapsFilledUnderTheRoundLockWhichIsFreeForTheHost) {
  const LockCase cases[] = {
      {"signal file", R"({"appSetting":{"b_mode":1}})", "first:t second:0001001001 name:Temp"},
      {"alarm references", R"({"appSetting":{"b_mode":3},"thresholdSetting":{"K":{}}})",
       "AlarmRef:K:;;; level:0 value:0"},
  };
  ScratchWorkDir dir;
  dir.Write("ini/7001.ini", "[AI]\nt=0001001001,Temp\n[ALARM]\nx=1\n");
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    WiredDevice<> dut{kDataId};
    kelvor_3& device = dut.device;
    bool held_at_host_call = true;
    dut.host->on_call = [&](const HostCall& call) {
      if (call.op == "InitSetting") held_at_host_call = LockedElsewhere(device.mutex_);
    };

    LockProbeBuf probe(device.mutex_);
    {
      CoutRedirect redirect(&probe);
      device.InitSetting(ParseJson(c.config));
    }
    bool seen = false;
    for (const auto& [line, held] : probe.lines) {
      if (line != c.filled_line) continue;
      seen = true;
      EXPECT_TRUE(held) << line;
    }
    EXPECT_TRUE(seen) << "no line " << c.filled_line;
    EXPECT_FALSE(held_at_host_call);
    EXPECT_FALSE(LockedElsewhere(device.mutex_));
  }
}

// A host reconfiguring a device while cache restores complete rounds on
// another thread: header, mode and maps change between rounds, never during
// one (ThreadSanitizer reports any overlap).
TEST(SettingsLock, ReconfigurationNeverOverlapsARoundCompletion) {
  WiredDevice<> dut{kDataId};
  kelvor_3& device = dut.device;
  const Json::Value mode5 = ParseJson(
      R"({"appSetting":{"b_mode":5},"thresholdSetting":{"e":{"ID":"A","SignalName":"S",)"
      R"("UpValue":30,"UpReconverValue":28,"UpAlarmLevel":2}}})");
  const std::vector<unsigned char> record(sizeof(kelvor_3_Data_t), 0x11);

  CoutCapture quiet;
  std::thread restores([&] {
    for (int i = 0; i < 200; ++i) device.LoadFromCache(record.data(), static_cast<int>(record.size()));
  });
  for (int i = 0; i < 200; ++i) device.InitSetting(mode5);
  restores.join();

  EXPECT_EQ(device.b_mode_, 5);
  EXPECT_EQ(dut.host->calls_of("SendSP").size(), 200u);
}

}  // namespace
