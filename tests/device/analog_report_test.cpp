// Analog change reports: the three triggers, the entry a report updates, and
// the copy a signal takes of its generic id's settings.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_fixtures.h"
#include "support/test_support.h"
#include "support/wired_device.h"

namespace {

using kelvor::testing::WiredDevice;
using Ops = std::vector<std::string>;
using Setting = ZKMVDevice::BAOSetting;

// kSignal is the key every test seeds or reads in bao_setting_map_. kGeneric is passed as the
// generic id, and the fallback tests use it as the key whose setting a signal copies when it has
// no entry of its own.
const std::string kSignal = "AAABBBCCCD";
const std::string kGeneric = "AAA6BBCC1D";
// A fixed epoch-seconds reading for the manual clock. It also serves as the last report time of
// every Delta and Percent setting, so those cases never trip the period trigger.
constexpr std::int64_t kEpoch = 1700000000;

// Compares every field the tests touch, so a stray write to any threshold, flag, time or value
// fails. Floats are compared exactly because expected values are copies or plain assignments,
// never recomputed.
bool Same(const Setting& a, const Setting& b) {
  return a.delta_enabled == b.delta_enabled && a.delta == b.delta &&
         a.percent_enabled == b.percent_enabled && a.percent == b.percent &&
         a.interval_enabled == b.interval_enabled && a.interval_minutes == b.interval_minutes &&
         a.last_report_time == b.last_report_time && a.last_report_value == b.last_report_value;
}

// Only the delta trigger is switched on; every other field keeps what Setting{} gives, and the
// NothingEnabled case shows such a setting reports nothing.
Setting Delta(float delta, float last) {
  Setting s;
  s.delta_enabled = true;
  s.delta = delta;
  s.last_report_value = last;
  s.last_report_time = kEpoch;
  return s;
}

Setting Percent(float percent, float last) {
  Setting s;
  s.percent_enabled = true;
  s.percent = percent;
  s.last_report_value = last;
  s.last_report_time = kEpoch;
  return s;
}

// last_report_value is pinned at 20 and every Period case reports 20, so only time can make these
// cases due.
Setting Period(float minutes, std::uint32_t last_time) {
  Setting s;
  s.interval_enabled = true;
  s.interval_minutes = minutes;
  s.last_report_time = last_time;
  s.last_report_value = 20;
  return s;
}

// Both triggers measure from kEpoch. With value 21 at kEpoch+100, neither fires (|1| ≤ 2 and 100 s
// ≤ 300 s). At kEpoch+301 only the period fires, and 23 at kEpoch+100 fires only the delta, so
// either one alone is enough.
Setting DeltaAndPeriod() {
  Setting s = Delta(2, 20);
  s.interval_enabled = true;
  s.interval_minutes = 5;
  return s;
}

// One row: the stored setting, the value passed in, the clock's epoch reading and whether a report
// is expected. PrintTo and the name generator both use `name`, so it must be a valid, unique test
// name.
struct ReportCase {
  const char* name;
  Setting setting;
  float value;
  std::int64_t now;
  bool due;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class AnalogReport : public testing::TestWithParam<ReportCase> {};

TEST_P(AnalogReport, ReportsOnlyWhenATriggerIsStrictlyPassed) {
  const ReportCase& c = GetParam();
  // The epoch reading is set to the case's `now` while local time comes from FixedClock.
  // ScopedClock keeps this clock in force for the device until the test ends.
  kelvor::ManualClock clock(FixedClock().local_now(), c.now);
  kelvor::ScopedClock use(clock);
  WiredDevice<kelvor_3> w;
  // Only the signal's own entry exists, so no copy from kGeneric is made and the map must still
  // hold exactly one entry afterwards.
  w.device.bao_setting_map_[kSignal] = c.setting;

  // CheckAOReport returns 1 when it reports and 0 otherwise.
  EXPECT_EQ(w.device.CheckAOReport(kGeneric, kSignal, c.value), c.due ? 1 : 0);

  const Setting& after = w.device.bao_setting_map_.at(kSignal);
  if (c.due) {
    // A due report makes exactly one host call, and it names the signal, not the generic id.
    ASSERT_EQ(w.host->ops(), Ops{"CheckAOReport"});
    EXPECT_EQ(w.host->calls()[0].args.at(0), kSignal);
    // Only last_report_value and last_report_time may move. For Delta_AboveUpperBound, the value
    // goes from 20 to 22.5 and the time stays kEpoch, narrowed to uint32.
    Setting expected = c.setting;
    expected.last_report_value = c.value;
    expected.last_report_time = static_cast<std::uint32_t>(c.now);
    EXPECT_TRUE(Same(after, expected));
  } else {
    // A quiet call leaves the entry untouched, including its last report time, so checking never
    // restarts the period.
    EXPECT_TRUE(w.host->calls().empty());
    EXPECT_TRUE(Same(after, c.setting));
  }
  EXPECT_EQ(w.device.bao_setting_map_.size(), 1u);
}

// Every bound is strict. Delta(2, 20) keeps 18..22 quiet, so 22 and 18 stay silent while 22.5 and
// 17.9 report. Percent(10, 50) keeps 45..55 quiet. A 5-minute period reports at 301 s but not at
// 300 s. A clock that went back stays silent, and a last time of 0 reports at once.
INSTANTIATE_TEST_SUITE_P(
    Triggers, AnalogReport,
    testing::Values(
        ReportCase{"Delta_OnUpperBound", Delta(2, 20), 22, kEpoch, false},
        ReportCase{"Delta_AboveUpperBound", Delta(2, 20), 22.5f, kEpoch, true},
        ReportCase{"Delta_OnLowerBound", Delta(2, 20), 18, kEpoch, false},
        ReportCase{"Delta_BelowLowerBound", Delta(2, 20), 17.9f, kEpoch, true},
        ReportCase{"Delta_Unchanged", Delta(2, 20), 20, kEpoch, false},
        // 0.1f + 0.2f is 0.3f in float arithmetic; in double it is below 0.3f.
        ReportCase{"Delta_BoundInFloat", Delta(0.2f, 0.1f), 0.3f, kEpoch, false},
        ReportCase{"DeltaZero_Unchanged", Delta(0, 20), 20, kEpoch, false},
        ReportCase{"DeltaZero_AnyRise", Delta(0, 20), 20.5f, kEpoch, true},
        ReportCase{"DeltaZero_AnyFall", Delta(0, 20), 19.5f, kEpoch, true},
        ReportCase{"Percent_OnUpperBound", Percent(10, 50), 55, kEpoch, false},
        ReportCase{"Percent_AboveUpperBound", Percent(10, 50), 55.1f, kEpoch, true},
        ReportCase{"Percent_OnLowerBound", Percent(10, 50), 45, kEpoch, false},
        ReportCase{"Percent_BelowLowerBound", Percent(10, 50), 44.9f, kEpoch, true},
        // 0.3f * 105 / 100 in float arithmetic; in double the bound is lower.
        ReportCase{"Percent_BoundInFloat", Percent(5, 0.3f), 0.315000027f, kEpoch, false},
        // A negative percentage of a positive value leaves no band: all due.
        ReportCase{"NegativePercent_Unchanged", Percent(-10, 50), 50, kEpoch, true},
        ReportCase{"PercentOfZero_Zero", Percent(10, 0), 0, kEpoch, false},
        ReportCase{"PercentOfZero_Positive", Percent(10, 0), 0.1f, kEpoch, true},
        ReportCase{"PercentOfZero_Negative", Percent(10, 0), -0.1f, kEpoch, true},
        // Below zero the band is -11 .. -9 just as it is 9 .. 11 above zero.
        ReportCase{"PercentOfNegative_Unchanged", Percent(10, -10), -10, kEpoch, false},
        ReportCase{"PercentOfNegative_OnUpperBound", Percent(10, -10), -9, kEpoch, false},
        ReportCase{"PercentOfNegative_OnLowerBound", Percent(10, -10), -11, kEpoch, false},
        ReportCase{"PercentOfNegative_AboveBand", Percent(10, -10), -8.9f, kEpoch, true},
        ReportCase{"PercentOfNegative_BelowBand", Percent(10, -10), -11.1f, kEpoch, true},
        // A negative percentage of a negative value gives the band -11 .. -9
        // as it stands.
        ReportCase{"NegativePercentOfNegative_Unchanged", Percent(-10, -10), -10, kEpoch, false},
        ReportCase{"NegativePercentOfNegative_AboveBand", Percent(-10, -10), -8.9f, kEpoch, true},
        ReportCase{"NegativePercentOfNegative_BelowBand", Percent(-10, -10), -11.1f, kEpoch,
                   true},
        // Whole seconds, not the 128-second steps of a float epoch.
        ReportCase{"Period_Exactly", Period(5, kEpoch), 20, kEpoch + 300, false},
        ReportCase{"Period_OneSecondLater", Period(5, kEpoch), 20, kEpoch + 301, true},
        ReportCase{"PeriodOneMinute_Exactly", Period(1, kEpoch), 20, kEpoch + 60, false},
        ReportCase{"PeriodOneMinute_OneSecondLater", Period(1, kEpoch), 20, kEpoch + 61, true},
        ReportCase{"Period_ClockWentBack", Period(5, kEpoch), 20, kEpoch - 1000, false},
        ReportCase{"Period_NeverReported", Period(5, 0), 20, kEpoch, true},
        ReportCase{"NothingEnabled", Setting{}, 1e6f, kEpoch, false},
        ReportCase{"Combined_NeitherDue", DeltaAndPeriod(), 21, kEpoch + 100, false},
        ReportCase{"Combined_PeriodDue", DeltaAndPeriod(), 21, kEpoch + 301, true},
        ReportCase{"Combined_DeltaDue", DeltaAndPeriod(), 23, kEpoch + 100, true}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// The generic setting's last report time is 1234, far from the clock's kEpoch+50. The copy must
// carry it over unchanged, showing that the copy is taken before any update.
TEST(AnalogReportFallback, SignalTakesAndKeepsACopyOfTheGenericSetting) {
  kelvor::ManualClock clock(FixedClock().local_now(), kEpoch + 50);
  kelvor::ScopedClock use(clock);
  WiredDevice<kelvor_3> w;
  Setting generic = Delta(2, 20);
  generic.last_report_time = 1234;
  w.device.bao_setting_map_[kGeneric] = generic;

  // Not due: the copy is made all the same, every field of it.
  EXPECT_EQ(w.device.CheckAOReport(kGeneric, kSignal, 21), 0);
  ASSERT_EQ(w.device.bao_setting_map_.count(kSignal), 1u);
  // The value 21 is within 2 of 20, so nothing is reported, yet the signal now owns an exact copy.
  EXPECT_TRUE(Same(w.device.bao_setting_map_[kSignal], generic));

  // Due: the signal's own entry moves, the generic one does not.
  EXPECT_EQ(w.device.CheckAOReport(kGeneric, kSignal, 25), 1);
  EXPECT_EQ(w.device.bao_setting_map_[kSignal].last_report_value, 25);
  EXPECT_EQ(w.device.bao_setting_map_[kSignal].last_report_time, kEpoch + 50);
  EXPECT_TRUE(Same(w.device.bao_setting_map_[kGeneric], generic));

  // Later changes to the generic setting no longer reach the signal.
  w.device.bao_setting_map_[kGeneric].delta = 100;
  // 28 is 3 from the copy's last value of 25: due under the copy's delta of 2, though not under
  // the generic's new 100.
  EXPECT_EQ(w.device.CheckAOReport(kGeneric, kSignal, 28), 1);
  EXPECT_EQ(w.host->calls_of("CheckAOReport").size(), 2u);
  for (const auto& call : w.host->calls_of("CheckAOReport")) EXPECT_EQ(call.args.at(0), kSignal);
}

// Neither kSignal nor kGeneric has an entry. The call returns 0, creates nothing (the size stays
// 1) and tells the host nothing.
TEST(AnalogReportFallback, NoSettingAtAllReportsNothingAndAddsNothing) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<kelvor_3> w;
  w.device.bao_setting_map_["OTHER00000"] = Delta(0, 0);
  EXPECT_EQ(w.device.CheckAOReport(kGeneric, kSignal, 42), 0);
  EXPECT_EQ(w.device.bao_setting_map_.size(), 1u);
  EXPECT_TRUE(w.host->calls().empty());
}

TEST(AnalogReportFallback, EntryIsUpdatedBeforeTheHostIsTold) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<kelvor_3> w;
  w.device.bao_setting_map_[kSignal] = Delta(2, 20);
  Setting seen;
  // on_call runs while the host is being told, so `seen` captures the entry as it stood at that
  // moment.
  w.host->on_call = [&](const HostCall&) { seen = w.device.bao_setting_map_.at(kSignal); };
  EXPECT_EQ(w.device.CheckAOReport(kGeneric, kSignal, 30), 1);
  EXPECT_EQ(seen.last_report_value, 30);
  EXPECT_EQ(seen.last_report_time, static_cast<std::uint32_t>(clock.epoch_now()));
}

// JsonFedDevice copies `values` into the device's JSON data, and "temp" maps to kSignal. Starting
// from Delta(2, 0), round 3's value of 3 is the first beyond 0+2. Each report then moves the base
// by 3 (3, 6, 9), so the reports fall in rounds 3, 6 and 9.
TEST(AnalogReportRounds, SlowDriftReportsEveryThirdRound) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<JsonFedDevice> w;
  w.device.ai_signal_map_["temp"] = {kSignal, "Temp"};
  w.device.bao_setting_map_[kSignal] = Delta(2, 0);

  std::vector<int> reported_in;
  for (int round = 1; round <= 9; ++round) {
    w.host->clear();
    w.device.values["temp"] = round;  // drifts by 1 a round
    CompleteRound(w.device);
    // Every round asks the host for exactly one threshold check, whether or not it reports.
    ASSERT_EQ(w.host->calls_of("CheckThreshold").size(), 1u);
    if (!w.host->calls_of("CheckAOReport").empty()) reported_in.push_back(round);
    // The clock moves between rounds, but no period is enabled, so time alone never causes a
    // report.
    clock.advance(10);
  }
  EXPECT_EQ(reported_in, (std::vector<int>{3, 6, 9}));
  EXPECT_EQ(w.device.bao_setting_map_[kSignal].last_report_value, 9);
}

}  // namespace
