// Threshold maps: raise and clear from round to round, the texts handed to
// the host, and the members that are skipped.
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_fixtures.h"
#include "device/evaluation.h"
#include "support/wired_device.h"

namespace {

using kelvor::testing::WiredDevice;
using Ops = std::vector<std::string>;

// One round of a sequence: the JSON value placed under "Temp", the active state the entry must
// have afterwards, and the description the host must be handed, which is empty whenever the alarm
// is not active.
struct Step {
  Json::Value value;
  bool active;
  std::string description;
};

// A whole scenario. upper picks raising above the threshold, and false mirrors both comparisons.
// The steps run in order against one entry, so each round starts from the state the previous round
// left.
struct SequenceCase {
  const char* name;
  bool upper;
  float threshold;
  float recovery;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument lookup, so failure messages print only the case name instead
// of the struct's bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class ThresholdSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(ThresholdSequence, ReportsTheStateOfEveryRound) {
  const SequenceCase& c = GetParam();
  WiredDevice<kelvor_3> w;
  ThresholdMap map;
  // entry refers to the map's own element, so the active flag that the device updates in place is
  // read back through it every round.
  threshold_entry& entry = map["Temp"];
  entry.alarm_id = "A7";
  entry.threshold = c.threshold;
  entry.recovery = c.recovery;
  entry.level = 3;

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    // Cleared each round so calls_of sees only this round. Exactly one CheckThresholdBool call is
    // expected per round, whether or not the state changed.
    w.host->clear();
    w.device.json_data_["Temp"] = s.value;
    w.device.CheckSignalThresholdMap(map, c.upper);
    EXPECT_EQ(entry.active, s.active) << "round " << i;
    const auto calls = w.host->calls_of("CheckThresholdBool");
    ASSERT_EQ(calls.size(), 1u) << "round " << i;
    // The expected text is built from the step's value read as a float, which is the form the
    // device writes. So 28.0 appears as 28 and NaN as nan.
    const std::string text = FloatText(s.value.asFloat());
    // Argument order: level, member name, alarm id, value text, description, active flag, then a
    // constant 1.
    EXPECT_EQ(calls[0].args, (Ops{"3", "Temp", "A7", text, s.description,
                                  s.active ? "true" : "false", "1"}))
        << "round " << i;
  }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each case is named by its name field, so names must be valid and unique test names. Upper mode
// raises when the value reaches the threshold and clears when it falls to the recovery. Lower mode
// mirrors both, e.g. 10 raises at threshold 10 and 15 clears at recovery 15. NaN fails every
// comparison, so it changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Maps, ThresholdSequence,
    testing::Values(
        SequenceCase{"UpperRaisesAtThresholdClearsAtRecovery",
                     true,
                     30,
                     25,
                     {{29, false, ""},
                      {30, true, "当前值30高于阈值:30"},
                      {28.0, true, "当前值28高于阈值:30"},
                      {26, true, "当前值26高于阈值:30"},
                      {25, false, ""},
                      {31, true, "当前值31高于阈值:30"}}},
        SequenceCase{"LowerRaisesAtThresholdClearsAtRecovery",
                     false,
                     10,
                     15,
                     {{11, false, ""},
                      {10, true, "当前值10低于阈值:10"},
                      {14, true, "当前值14低于阈值:10"},
                      {15, false, ""}}},
        // One test per round: a raised alarm is only tested for clearing.
        SequenceCase{"RecoveryAboveThresholdAlternates",
                     true,
                     30,
                     35,
                     {{32, true, "当前值32高于阈值:30"},
                      {32, false, ""},
                      {32, true, "当前值32高于阈值:30"},
                      {32, false, ""}}},
        SequenceCase{"NaNNeitherRaisesNorClears",
                     true,
                     30,
                     25,
                     {{kNaN, false, ""},
                      {31, true, "当前值31高于阈值:30"},
                      {kNaN, true, "当前值nan高于阈值:30"},
                      {20, false, ""}}},
        SequenceCase{"NaNNeitherRaisesNorClearsLower",
                     false,
                     10,
                     15,
                     {{kNaN, false, ""},
                      {-std::numeric_limits<float>::infinity(), true, "当前值-inf低于阈值:10"},
                      {kNaN, true, "当前值nan低于阈值:10"}}},
        // The JSON number 0.1 is below 0.1f as a double; read as a float it
        // equals the threshold.
        SequenceCase{"ValueComparedAsFloat",
                     true,
                     0.1f,
                     0,
                     {{0.1, true, "当前值0.100000001高于阈值:0.100000001"}}},
        SequenceCase{"FloatsWrittenWithNineDigits",
                     true,
                     0.1f,
                     0,
                     {{12.3f, true, "当前值12.3000002高于阈值:0.100000001"},
                      {1e10f, true, "当前值1e+10高于阈值:0.100000001"},
                      {0.0, false, ""}}}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// FloatText writes up to nine significant digits. So 0.1f shows as 0.100000001, whole values drop
// the fraction, 1e10f takes exponent form, and a NaN keeps its sign.
TEST(ThresholdMap, FloatTextMatchesTheHostsForm) {
  const std::vector<std::pair<float, std::string>> cases = {
      {30, "30"},          {35.5f, "35.5"},
      {0.1f, "0.100000001"}, {12.3f, "12.3000002"},
      {1e10f, "1e+10"},    {-2.5f, "-2.5"},
      {kNaN, "nan"},       {-kNaN, "-nan"},
      {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(FloatText(value), text) << value;
}

// A member that is not a number must send nothing to the host and leave active as it was. This is
// checked from both starting states.
TEST(ThresholdMap, SkipsMembersThatAreNotNumbers) {
  WiredDevice<kelvor_3> w;
  ThresholdMap map;
  map["Temp"].threshold = 30;
  map["Temp"].recovery = 25;

  const std::vector<std::pair<const char*, Json::Value>> members = {
      {"string", Json::Value("35")},          {"null", Json::Value()},
      {"bool", Json::Value(true)},            {"array", Json::Value(Json::arrayValue)},
      {"object", Json::Value(Json::objectValue)}};
  for (bool active : {false, true}) {
    for (const auto& [kind, member] : members) {
      w.host->clear();
      map["Temp"].active = active;
      w.device.json_data_ = Json::Value(Json::objectValue);
      w.device.json_data_["Temp"] = member;
      w.device.CheckSignalThresholdMap(map, /*upper=*/true);
      EXPECT_TRUE(w.host->calls().empty()) << kind;
      EXPECT_EQ(map["Temp"].active, active) << kind;
    }
    // Missing member, and data never filled at all.
    w.device.json_data_ = Json::Value(Json::objectValue);
    w.device.json_data_["Other"] = 99;
    w.device.CheckSignalThresholdMap(map, /*upper=*/true);
    EXPECT_FALSE(w.device.json_data_.isMember("Temp"));  // the lookup adds nothing
    w.device.json_data_ = Json::Value();
    w.device.CheckSignalThresholdMap(map, /*upper=*/true);
    // The host has not been cleared since the inner loop, so this covers both the missing-member
    // call and the null-data call.
    EXPECT_TRUE(w.host->calls().empty());
    EXPECT_EQ(map["Temp"].active, active);
  }

  ThresholdMap empty;
  w.device.CheckSignalThresholdMap(empty, /*upper=*/false);
  EXPECT_TRUE(w.host->calls().empty());
}

// Entries are inserted as b, a, c but reported as a, b, c, each with its own level, alarm id and
// limits.
TEST(ThresholdMap, EvaluatesEntriesInKeyOrderWithTheirOwnFields) {
  WiredDevice<kelvor_3> w;
  ThresholdMap map;
  // Fields in order: alarm id, threshold, recovery, active, level.
  map["b"] = {"B-low", 10, 15, false, 2};
  map["a"] = {"A-low", 20, 25, true, 5};
  map["c"] = {"C-low", 5, 8, false, 1};
  w.device.json_data_["c"] = 7;
  w.device.json_data_["a"] = 25;  // equal to its recovery: clears
  w.device.json_data_["b"] = 10;  // equal to its threshold: raises
  // Lower mode: c at 7 is above its threshold 5, so it stays inactive and its description is
  // empty.
  w.device.CheckSignalThresholdMap(map, /*upper=*/false);

  const auto calls = w.host->calls_of("CheckThresholdBool");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Ops{"5", "a", "A-low", "25", "", "false", "1"}));
  EXPECT_EQ(calls[1].args, (Ops{"2", "b", "B-low", "10", "当前值10低于阈值:10", "true", "1"}));
  EXPECT_EQ(calls[2].args, (Ops{"1", "c", "C-low", "7", "", "false", "1"}));
}

}  // namespace
