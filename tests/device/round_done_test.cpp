// Round completion: what the host sees, in which order, for every mode; the
// time stamp; the rule queue; the lock around the evaluation; and what an
// exception from the host leaves behind.
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_fixtures.h"
#include "support/lock_probe.h"
#include "support/stdout_capture.h"
#include "support/test_support.h"
#include "support/wired_device.h"
#include "zkm_ttime.h"

namespace {

using kelvor::testing::LockedElsewhere;
using kelvor::testing::OutputCapture;
using kelvor::testing::WiredDevice;
using Ops = std::vector<std::string>;

void QueueRules(ZKMVDevice& device, int n) {
  for (int i = 0; i < n; ++i) {
    rule_value r;
    r.rule_id = i + 1;
    r.signal_id = "R" + std::to_string(i);
    device.rule_values_.push_back(r);
  }
}

threshold_entry Limit(const std::string& alarm_id, float threshold, float recovery, int level) {
  threshold_entry e;
  e.alarm_id = alarm_id;
  e.threshold = threshold;
  e.recovery = recovery;
  e.level = level;
  return e;
}

// Two AI signals whose reports are due on any change, and one entry in each
// threshold map, all with values: whatever the mode evaluates makes calls.
void ConfigureEverything(JsonFedDevice& d) {
  d.ai_signal_map_["k1"] = {"AAABBBCCCD", "Temp"};
  d.ai_signal_map_["k2"] = {"BBBCCCDDDE", "Hum"};
  ZKMVDevice::BAOSetting any_change;
  any_change.delta_enabled = true;
  d.bao_setting_map_["AAABBBCCCD"] = any_change;
  d.bao_setting_map_["BBBCCCDDDE"] = any_change;
  d.up_threshold_map_["Temp"] = Limit("U", 30, 25, 1);
  d.up2_threshold_map_["Temp"] = Limit("U2", 40, 35, 2);
  d.low_threshold_map_["Hum"] = Limit("L", 10, 15, 3);
  d.low2_threshold_map_["Hum"] = Limit("L2", 3, 6, 4);
  d.values["k1"] = 12.5;
  d.values["k2"] = 40;
  d.values["Temp"] = 31;
  d.values["Hum"] = 5;
}

struct ModeCase {
  int mode;
  Ops evaluation;  // host calls between Reset and DoBatchCheckThreshold
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class RoundByMode : public testing::TestWithParam<ModeCase> {};

TEST_P(RoundByMode, CallsTheHostInOrderAndEmptiesTheRuleQueue) {
  const ModeCase& c = GetParam();
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<JsonFedDevice> w;
  ConfigureEverything(w.device);
  w.device.b_mode_ = c.mode;
  QueueRules(w.device, 3);

  {
    ConsoleTap console(*w.host);
    w.device.RoundDone();
    EXPECT_EQ(console.text(), "rvSize is 3\n");
  }

  Ops expected = {"SendSP", "Reset"};
  expected.insert(expected.end(), c.evaluation.begin(), c.evaluation.end());
  expected.insert(expected.end(), {"DoBatchCheckThreshold", "SaveDeviceHistory"});
  EXPECT_EQ(w.host->ops(), expected);
  // The template's data id, not the configured one.
  EXPECT_EQ(w.host->calls_of("SendSP").at(0).args, (Ops{"5156", "1579", "false"}));
  EXPECT_EQ(w.host->calls_of("DoBatchCheckThreshold").at(0).args, Ops{"3"});
  EXPECT_EQ(w.host->calls_of("SaveDeviceHistory").at(0).args, Ops{"1579"});
  EXPECT_TRUE(w.device.rule_values_.empty());
  EXPECT_EQ(w.device.gen_calls, c.evaluation.empty() ? 0 : 1);
  EXPECT_TRUE(w.device.data_ready_);
  EXPECT_EQ(w.device.sp_sent_, 1);

  // What the host finds inside its hooks: the round is ready and timed before
  // it is published; sp_sent_ is set only after Reset; the log line comes
  // before the batch check, which works on the device's own queue; the queue
  // is emptied only after the history is saved.
  for (const HostCall& call : w.host->calls()) {
    SCOPED_TRACE(call.op);
    const bool before_sp_sent = call.op == "SendSP" || call.op == "Reset";
    const bool after_log = call.op == "DoBatchCheckThreshold" || call.op == "SaveDeviceHistory";
    EXPECT_TRUE(call.state.data_ready);
    EXPECT_EQ(call.state.last_data_time, clock.local_now());
    EXPECT_EQ(call.state.sp_sent, before_sp_sent ? 0 : 1);
    EXPECT_EQ(call.state.printed, after_log ? "rvSize is 3\n" : "");
    EXPECT_EQ(call.state.rule_count, 3u);
  }
  EXPECT_TRUE(w.host->calls_of("DoBatchCheckThreshold").at(0).state.own_rules);

  // Nothing queued: still logged and still handed to the batch check.
  w.host->clear();
  EXPECT_EQ(CompleteRound(w.device), "rvSize is 0\n");
  EXPECT_EQ(w.host->calls_of("DoBatchCheckThreshold").at(0).args, Ops{"0"});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RoundByMode,
    testing::Values(
        ModeCase{1, {"CheckThreshold", "CheckAOReport", "CheckThreshold", "CheckAOReport"}},
        ModeCase{5, {"CheckThresholdBool", "CheckThresholdBool", "CheckThresholdBool",
                     "CheckThresholdBool"}},
        ModeCase{3, {}}, ModeCase{0, {}}, ModeCase{2, {}}, ModeCase{-1, {}}),
    [](const testing::TestParamInfo<ModeCase>& info) {
      const int m = info.param.mode;
      return m < 0 ? "ModeMinus" + std::to_string(-m) : "Mode" + std::to_string(m);
    });

TEST(RoundDone, ModeFiveWalksUpperMapsThenLowerMaps) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<JsonFedDevice> w;
  ConfigureEverything(w.device);
  w.device.b_mode_ = 5;
  CompleteRound(w.device);

  const auto calls = w.host->calls_of("CheckThresholdBool");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (Ops{"1", "Temp", "U", "31", "当前值31高于阈值:30", "true", "1"}));
  EXPECT_EQ(calls[1].args, (Ops{"2", "Temp", "U2", "31", "", "false", "1"}));
  EXPECT_EQ(calls[2].args, (Ops{"3", "Hum", "L", "5", "当前值5低于阈值:10", "true", "1"}));
  EXPECT_EQ(calls[3].args, (Ops{"4", "Hum", "L2", "5", "", "false", "1"}));
}

TEST(RoundDone, ModeOneChecksEachSignalWithAValueUnderItsGenericId) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<JsonFedDevice> w;
  JsonFedDevice& d = w.device;
  d.ai_signal_map_["a_temp"] = {"AAABBBCCCD", "Temp"};
  d.ai_signal_map_["b_short"] = {"AB1234", "Short"};  // no generic id: skipped
  d.ai_signal_map_["c_missing"] = {"CCCDDDEEEF", "Missing"};
  d.ai_signal_map_["d_flag"] = {"DDDEEEFFFG", "Flag"};
  d.ai_signal_map_["e_short"] = {"XY", "Tiny"};  // no generic id, no value
  d.ai_signal_map_["f_eight"] = {"EEEFFFGG", "Eight"};  // one character short: skipped
  d.ai_signal_map_["g_nine"] = {"GGGHHHIII", "Nine"};   // just long enough
  d.values["a_temp"] = 12.5;
  d.values["b_short"] = 7;
  d.values["d_flag"] = true;
  d.values["f_eight"] = 8;
  d.values["g_nine"] = 0.1;
  // Only the generic id has a setting; the signal takes a copy of it.
  ZKMVDevice::BAOSetting any_change;
  any_change.delta_enabled = true;
  d.bao_setting_map_["AAA6BBCC1D"] = any_change;
  d.bao_setting_map_["GGGHHHIII"] = any_change;
  // A host that writes through the value reference of CheckThreshold does not
  // change what the change report gets: the member is read again.
  w.host->threshold_write_back = 1000;

  CompleteRound(d);

  EXPECT_EQ(w.host->ops(), (Ops{"SendSP", "Reset", "CheckThreshold", "CheckAOReport",
                                "CheckThreshold", "CheckThreshold", "CheckAOReport",
                                "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  const auto thresholds = w.host->calls_of("CheckThreshold");
  ASSERT_EQ(thresholds.size(), 3u);
  EXPECT_EQ(thresholds[0].args, (Ops{"AAA6BBCC1D", "Temp", "12.5", "1"}));
  EXPECT_EQ(thresholds[1].args, (Ops{"DDD6EEFF1G", "Flag", "1", "1"}));
  // The float as read, to the last bit: 0.1f, not 0.1.
  EXPECT_EQ(thresholds[2].args, (Ops{"GGG6HHII1", "Nine", "0.100000001", "1"}));
  const auto reports = w.host->calls_of("CheckAOReport");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].args, (Ops{"AAABBBCCCD", "12.5"}));
  EXPECT_EQ(reports[1].args, (Ops{"GGGHHHIII", "0.100000001"}));
  ASSERT_EQ(d.bao_setting_map_.count("AAABBBCCCD"), 1u);
  EXPECT_EQ(d.bao_setting_map_["AAABBBCCCD"].last_report_value, 12.5f);
  EXPECT_EQ(d.bao_setting_map_["GGGHHHIII"].last_report_value, 0.1f);

  // The lookup leaves a member for every key it visited.
  EXPECT_EQ(d.json_data_.getMemberNames(),
            (Ops{"a_temp", "b_short", "c_missing", "d_flag", "e_short", "f_eight", "g_nine"}));
  EXPECT_TRUE(d.json_data_["c_missing"].isNull());
  EXPECT_TRUE(d.json_data_["e_short"].isNull());
}

TEST(RoundDone, PlainDeviceEvaluatesNothingAndLeavesNullMembers) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<kelvor_3> w;
  kelvor_3& d = w.device;
  d.ai_signal_map_["k1"] = {"AAABBBCCCD", "Temp"};
  d.ai_signal_map_["k2"] = {"BBBCCCDDDE", "Hum"};
  d.ai_signal_map_["k3"] = {"CCCDDDEEEF", "Volt"};
  d.bao_setting_map_["AAABBBCCCD"].interval_enabled = true;  // would be due at once

  CompleteRound(d);
  EXPECT_EQ(w.host->ops(),
            (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  ASSERT_TRUE(d.json_data_.isObject());
  EXPECT_EQ(d.json_data_.getMemberNames(), (Ops{"k1", "k2", "k3"}));
  for (const auto& key : d.json_data_.getMemberNames()) EXPECT_TRUE(d.json_data_[key].isNull());

  // Mode 5: every map visited, nothing reported, alarm states kept.
  w.host->clear();
  d.b_mode_ = 5;
  d.up_threshold_map_["Temp"] = Limit("U", 30, 25, 1);
  d.low2_threshold_map_["Hum"] = Limit("L2", 3, 6, 4);
  d.low2_threshold_map_["Hum"].active = true;
  CompleteRound(d);
  EXPECT_EQ(w.host->ops(),
            (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
  EXPECT_FALSE(d.up_threshold_map_["Temp"].active);
  EXPECT_TRUE(d.low2_threshold_map_["Hum"].active);
}

TEST(RoundDone, StampsPublishesAndSavesTheRecordWithTheRoundTime) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<kelvor_3> w;
  auto* bytes = reinterpret_cast<unsigned char*>(&w.device.data_);
  for (unsigned i = 0; i < sizeof w.device.data_; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  std::vector<unsigned char> expected(bytes, bytes + sizeof w.device.data_);

  for (int round = 0; round < 2; ++round) {
    w.host->clear();
    CompleteRound(w.device);
    const ttime stamp = get_ttime(clock.local_now());
    std::memcpy(expected.data() + expected.size() - 7, stamp.bytes, 7);
    EXPECT_EQ(w.device.last_data_time_, clock.local_now());
    EXPECT_EQ(w.host->calls_of("SendSP").at(0).data, expected) << "round " << round;
    EXPECT_EQ(w.host->calls_of("SaveDeviceHistory").at(0).data, expected) << "round " << round;
    clock.advance(3725);  // the next round is an hour, two minutes and five seconds later
  }
}

struct CheckResultCase {
  const char* name;
  bool before;             // check_result_ when the round starts
  const char* set_during;  // host call inside which the host sets it, "" for none
  bool batch;              // the batch check's result
  bool after;
};

void PrintTo(const CheckResultCase& c, std::ostream* os) { *os << c.name; }

class CheckResult : public testing::TestWithParam<CheckResultCase> {};

TEST_P(CheckResult, IsClearedBeforeTheEvaluationAndOredWithTheBatch) {
  const CheckResultCase& c = GetParam();
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<JsonFedDevice> w;
  w.device.ai_signal_map_["k1"] = {"AAABBBCCCD", "Temp"};
  w.device.values["k1"] = 1;
  w.device.check_result_ = c.before;
  w.host->batch_result = c.batch;
  const std::string during = c.set_during;
  w.host->on_call = [&](const HostCall& call) {
    if (call.op == during) w.device.check_result_ = true;
  };
  CompleteRound(w.device);
  EXPECT_EQ(w.device.check_result_, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckResult,
    testing::Values(CheckResultCase{"BatchFalse", false, "", false, false},
                    CheckResultCase{"StaleTrueCleared", true, "", false, false},
                    CheckResultCase{"BatchTrue", false, "", true, true},
                    CheckResultCase{"SetBeforeClearing", false, "Reset", false, false},
                    CheckResultCase{"SetDuringEvaluation", false, "CheckThreshold", false, true},
                    CheckResultCase{"SetDuringEvaluationBatchTrue", false, "CheckThreshold", true,
                                    true}),
    [](const testing::TestParamInfo<CheckResultCase>& info) { return info.param.name; });

TEST(RoundDone, HoldsTheLockOnlyAroundTheEvaluation) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  for (int mode : {1, 5}) {
    WiredDevice<JsonFedDevice> w;
    ConfigureEverything(w.device);
    w.device.b_mode_ = mode;
    std::vector<std::pair<std::string, bool>> seen;
    w.device.on_gen = [&] { seen.emplace_back("GenJsonData", LockedElsewhere(w.device.mutex_)); };
    w.host->on_call = [&](const HostCall& call) {
      seen.emplace_back(call.op, LockedElsewhere(w.device.mutex_));
    };
    CompleteRound(w.device);
    ASSERT_GT(seen.size(), 5u);
    for (const auto& [op, locked] : seen) {
      const bool evaluation = op.rfind("Check", 0) == 0;
      EXPECT_EQ(locked, evaluation) << "mode " << mode << ", during " << op;
    }
  }
}

// A host may call a device from any of its threads, and the same thread
// again and again: every evaluation of every round and restore holds the
// lock, not only the first one on a thread.
TEST(RoundDone, EveryRoundAndRestoreEvaluatesUnderTheLockOnAnyThread) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  for (int mode : {1, 5}) {
    WiredDevice<JsonFedDevice> w;
    ConfigureEverything(w.device);
    w.device.b_mode_ = mode;
    std::vector<unsigned char> cached(sizeof w.device.data_, 0);
    const int cached_length = static_cast<int>(cached.size());

    int evaluations = 0;
    int unlocked = 0;
    w.host->on_call = [&](const HostCall& call) {
      if (call.op.rfind("Check", 0) != 0) return;
      ++evaluations;
      if (!LockedElsewhere(w.device.mutex_)) ++unlocked;
    };
    auto round = [&] { w.device.RoundDone(); };
    auto restore = [&] { EXPECT_EQ(w.device.LoadFromCache(cached.data(), cached_length), 1); };
    auto elsewhere = [](const std::function<void()>& step) { std::thread(step).join(); };
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"round", round},
        {"round again on the same thread", round},
        {"restore on the same thread", restore},
        {"round on another thread", [&] { elsewhere(round); }},
        {"restore on another thread", [&] { elsewhere(restore); }},
        {"round back on the first thread", round},
        {"two rounds and a restore on one other thread",
         [&] { elsewhere([&] { round(); round(); restore(); }); }},
        {"restore back on the first thread", restore},
    };
    OutputCapture quiet;
    for (const auto& [name, step] : steps) {
      const int before = evaluations;
      step();
      EXPECT_GT(evaluations, before) << "mode " << mode << ", " << name << ": nothing evaluated";
      EXPECT_EQ(unlocked, 0) << "mode " << mode << ", " << name << " evaluated without mutex_";
      unlocked = 0;
    }
  }
}

struct FailureCase {
  const char* name;
  int mode;
  const char* throwing_op;  // host call that throws; "" when the JSON read fails
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RoundFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RoundFailure, LeavesTheRoundWithTheLockFreeAndTheQueueKept) {
  const FailureCase& c = GetParam();
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<JsonFedDevice> w;
  JsonFedDevice& d = w.device;
  d.b_mode_ = c.mode;
  d.ai_signal_map_["k1"] = {"AAABBBCCCD", "Temp"};
  d.ai_signal_map_["k2"] = {"BBBCCCDDDE", "Hum"};
  d.bao_setting_map_["AAABBBCCCD"].delta_enabled = true;
  d.values["k1"] = 12.5;
  d.values["k2"] = 3;
  d.up_threshold_map_["A"] = Limit("UA", 30, 25, 1);
  d.up_threshold_map_["B"] = Limit("UB", 30, 25, 1);
  d.values["A"] = 31;
  d.values["B"] = 31;
  if (std::string(c.throwing_op).empty()) d.values["k1"] = "12.5";
  const std::string throwing = c.throwing_op;
  w.host->on_call = [&](const HostCall& call) {
    if (call.op == throwing) throw std::runtime_error("host failed");
  };
  QueueRules(d, 2);

  {
    OutputCapture quiet;
    EXPECT_ANY_THROW(d.RoundDone());
  }

  ASSERT_FALSE(LockedElsewhere(d.mutex_));
  EXPECT_EQ(d.rule_values_.size(), 2u);
  EXPECT_TRUE(w.host->calls_of("SaveDeviceHistory").empty());
  if (throwing == "CheckAOReport") {
    // The entry was updated before the host was told.
    EXPECT_EQ(d.bao_setting_map_["AAABBBCCCD"].last_report_value, 12.5f);
  }
  if (throwing == "CheckThresholdBool") {
    // The first entry's new state stays; the second was never evaluated.
    EXPECT_TRUE(d.up_threshold_map_["A"].active);
    EXPECT_FALSE(d.up_threshold_map_["B"].active);
    EXPECT_EQ(w.host->calls_of("CheckThresholdBool").size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundFailure,
    testing::Values(FailureCase{"CheckThreshold", 1, "CheckThreshold"},
                    FailureCase{"CheckAOReport", 1, "CheckAOReport"},
                    FailureCase{"TextValue", 1, ""},
                    FailureCase{"CheckThresholdBool", 5, "CheckThresholdBool"},
                    FailureCase{"BatchCheck", 3, "DoBatchCheckThreshold"},
                    FailureCase{"Publication", 5, "SendSP"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
