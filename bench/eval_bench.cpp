// Cost of the per-round signal evaluation, per entry, next to the cost of a
// round completion that evaluates nothing (publication to history), measured
// in the same run.
//
// Usage: kelvor-eval-bench [--entries N] [--repeat R]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "bench/bench_util.h"
#include "device/device_clock.h"
#include "device/kelvor_3.h"
#include "zkm_controller.h"

namespace {

// A device whose current values are already in json_data_, as a device type
// that decodes its record would leave them.
class FilledDevice : public kelvor_3 {
 public:
  void GenJsonData() override {}
};

std::unique_ptr<FilledDevice> MakeDevice(const std::shared_ptr<ZKMController>& host, int mode) {
  auto d = std::make_unique<FilledDevice>();
  Json::Value config;
  config["data_id"] = 7001;
  d->Init(host, 1, config);
  d->b_mode_ = mode;
  return d;
}

// Median microseconds of one RoundDone over `repeat` calls.
double TimeRounds(kelvor_3& device, int repeat) {
  std::vector<double> us;
  for (int i = 0; i < repeat + 3; ++i) {
    bench::Stopwatch w;
    device.RoundDone();
    if (i >= 3) us.push_back(w.micros());
  }
  return bench::Median(us);
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 1000;
  int repeat = 200;
  const auto take = [&](const kelvor::common::Argument& arg) {
    if (arg.Is("--entries")) {
      entries = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 1, 1'000'000, "a number of entries"));
    } else if (arg.Is("--repeat")) {
      repeat = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 1, 1'000'000, "a number of rounds"));
    } else {
      throw arg.Rejected();
    }
  };
  if (!bench::ReadCommandLine(argc, argv, "kelvor-eval-bench [--entries N] [--repeat R]",
                              {{"--entries", true}, {"--repeat", true}}, take)) {
    return 2;
  }
  auto host = std::make_shared<ZKMController>();  // takes every call, does nothing
  kelvor::ManualClock clock(boost::posix_time::time_from_string("2026-03-14 09:26:53"), 1700000000);
  kelvor::ScopedClock scoped(clock);
  kelvor::common::QuietCout mute;  // what the device prints per round

  // Baseline: a round completion with nothing to evaluate.
  auto base = MakeDevice(host, 0);
  const double baseline = TimeRounds(*base, repeat);

  // Mode 5: four maps of `entries` signals each, half of them raised.
  auto m5 = MakeDevice(host, 5);
  for (int i = 0; i < entries; ++i) {
    const std::string name = "signal_" + std::to_string(i);
    m5->json_data_[name] = 20.0 + (i % 20);
    for (ThresholdMap* map : {&m5->up_threshold_map_, &m5->up2_threshold_map_,
                              &m5->low_threshold_map_, &m5->low2_threshold_map_}) {
      (*map)[name] = threshold_entry{"A" + std::to_string(i) + "001", 30, 25, false, 2};
    }
  }
  const double mode5 = TimeRounds(*m5, repeat);

  // Mode 1: `entries` AI signals, each with change-report settings of its own.
  auto m1 = MakeDevice(host, 1);
  for (int i = 0; i < entries; ++i) {
    const std::string key = "ai_" + std::to_string(i);
    char id[32];
    std::snprintf(id, sizeof id, "AAABBB%04d", i);
    m1->ai_signal_map_[key] = {id, "Signal " + std::to_string(i)};
    m1->json_data_[key] = 20.0 + (i % 7);
    ZKMVDevice::BAOSetting s;
    s.delta_enabled = true;
    s.delta = 2;
    s.percent_enabled = true;
    s.percent = 10;
    s.interval_enabled = true;
    s.interval_minutes = 5;
    m1->bao_setting_map_[id] = s;
  }
  const double mode1 = TimeRounds(*m1, repeat);

  const double per5 = (mode5 - baseline) * 1000.0 / (4.0 * entries);
  const double per1 = (mode1 - baseline) * 1000.0 / entries;
  std::printf("round completion, median of %d calls each\n", repeat);
  std::printf("  baseline: publish + history, no entries   %9.1f us\n", baseline);
  std::printf("  mode 5: 4 x %d threshold entries         %9.1f us  %7.1f ns/entry  entry/baseline %.4f\n",
              entries, mode5, per5, per5 / (baseline * 1000.0));
  std::printf("  mode 1: %d signals with report settings   %9.1f us  %7.1f ns/entry  entry/baseline %.4f\n",
              entries, mode1, per1, per1 / (baseline * 1000.0));
  return 0;
}
