// What a reload does to the devices of a run, decided from the running and
// the fresh site alone: which devices are kept, removed, changed or added.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "site/site.h"

namespace {

using kelvor::site::DeviceConfig;
using kelvor::site::PlanReload;
using kelvor::site::ReloadPlan;

// A device entry. Its JSON is set apart from the other fields, so that each
// can differ on its own.
DeviceConfig Entry(unsigned int number, std::uint32_t data_id = 0, std::string ip = "10.0.0.1",
                   std::uint16_t port = 502, int mode = 1) {
  DeviceConfig c;
  c.number = number;
  c.data_id = data_id != 0 ? data_id : 7000 + number;
  c.ip = std::move(ip);
  c.port = port;
  c.json["appSetting"]["b_mode"] = mode;
  return c;
}

using Indices = std::vector<std::size_t>;
using Changes = std::vector<std::pair<std::size_t, std::size_t>>;

struct PlanCase {
  const char* name;
  std::vector<DeviceConfig> running;
  std::vector<DeviceConfig> fresh;
  Indices kept;
  Indices removed;
  Changes changed;  // {running, fresh}
  Indices added;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class ReloadPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReloadPlanTest, MatchesDevicesByNumberAndKeepsTheirOrder) {
  const PlanCase& c = GetParam();
  const ReloadPlan plan = PlanReload(c.running, c.fresh);
  EXPECT_EQ(plan.kept, c.kept);
  EXPECT_EQ(plan.removed, c.removed);
  EXPECT_EQ(plan.changed, c.changed);
  EXPECT_EQ(plan.added, c.added);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadPlanTest,
    ::testing::Values(
        PlanCase{"NothingChanged", {Entry(1), Entry(2)}, {Entry(1), Entry(2)}, {0, 1}, {}, {}, {}},
        // The order of the file is not a change.
        PlanCase{"Reordered", {Entry(1), Entry(2)}, {Entry(2), Entry(1)}, {0, 1}, {}, {}, {}},
        PlanCase{"Added", {Entry(1)}, {Entry(3), Entry(1), Entry(2)}, {0}, {}, {}, {0, 2}},
        PlanCase{"Removed", {Entry(1), Entry(2), Entry(3)}, {Entry(3), Entry(1)}, {0, 2}, {1},
                 {}, {}},
        PlanCase{"ChangedDataId", {Entry(1)}, {Entry(1, 7101)}, {}, {}, {{0, 0}}, {}},
        PlanCase{"ChangedIp", {Entry(1)}, {Entry(1, 0, "10.0.0.2")}, {}, {}, {{0, 0}}, {}},
        PlanCase{"ChangedPort", {Entry(1)}, {Entry(1, 0, "10.0.0.1", 1502)}, {}, {}, {{0, 0}}, {}},
        PlanCase{"ChangedJson", {Entry(1)}, {Entry(1, 0, "10.0.0.1", 502, 5)}, {}, {}, {{0, 0}},
                 {}},
        // Another number is another device, whatever else it shares.
        PlanCase{"Renumbered", {Entry(1, 7001)}, {Entry(2, 7001)}, {}, {0}, {}, {0}},
        PlanCase{"AllAtOnce",
                 {Entry(1), Entry(2), Entry(3), Entry(4)},
                 {Entry(4, 0, "10.0.0.9"), Entry(5), Entry(1), Entry(3)},
                 {0, 2},
                 {1},
                 {{3, 0}},
                 {1}},
        // The site file refuses a number twice; should a list hold one,
        // each entry is matched once, first with first, in order.
        PlanCase{"DuplicatesInTheFreshList", {Entry(1)}, {Entry(1), Entry(3), Entry(3)}, {0}, {},
                 {}, {1, 2}},
        PlanCase{"DuplicatesRunning", {Entry(2), Entry(2, 7102)}, {Entry(2, 7202), Entry(2)},
                 {}, {}, {{0, 0}, {1, 1}}, {}},
        PlanCase{"DuplicatesOneLeft", {Entry(2), Entry(2)}, {Entry(2)}, {0}, {1}, {}, {}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

}  // namespace
