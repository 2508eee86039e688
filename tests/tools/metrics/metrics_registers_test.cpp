// Which devices' kelvor_register series /metrics carries: --metrics-registers
// for the run, a device's "metrics_registers" in the site file over it, a
// reload that changes the key, and the values refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "record/register_map.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "tools/exposition.h"
#include "tools/http_get.h"
#include "tools/metrics_fixtures.h"
#include "tools/tool_fixtures.h"

namespace {

using namespace std::chrono_literals;
using kelvor::testing::Eventually;
using kelvor::testing::HttpGet;
using kelvor::testing::Installed;
using kelvor::testing::MetricSample;
using kelvor::testing::MetricsRunner;
using kelvor::testing::ParseExposition;
using kelvor::testing::PromtoolAccepts;
using kelvor::testing::ReadFile;
using kelvor::testing::RunHost;
using kelvor::testing::ScratchDir;
using kelvor::testing::Select;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::WriteSite;

// The site file of devices 1, 2, ... at `port`, each with the
// "metrics_registers" given for it ("" leaves the key out; any other text is
// written as JSON as it is).
std::string SiteWith(int port, const std::vector<std::string>& registers) {
  std::string json = "{\"devices\": [";
  for (std::size_t i = 0; i < registers.size(); ++i) {
    json += (i ? ",\n" : "\n") + std::string("  {\"number\": ") + std::to_string(i + 1) +
            ", \"data_id\": " + std::to_string(7001 + i) + ", \"ip\": \"127.0.0.1\", \"port\": " +
            std::to_string(port) + ", \"appSetting\": {\"b_mode\": 1}";
    if (!registers[i].empty()) json += ", \"metrics_registers\": " + registers[i];
    json += "}";
  }
  return json + "\n]}\n";
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The page once each of `devices` (numbered from 1) shows a record, or the
// last page read when the test's patience ran out. (The page is rendered at
// most once a second.)
std::string PageWithRecords(int port, std::size_t devices) {
  std::string body;
  Eventually([&] {
    body = HttpGet(port, "/metrics").body;
    const auto samples = ParseExposition(body);
    std::size_t with_record = 0;
    for (std::size_t d = 1; d <= devices; ++d) {
      with_record += Select(samples, "kelvor_last_record_timestamp_seconds",
                            {{"device", std::to_string(d)}})
                         .size();
    }
    return with_record == devices;
  });
  return body;
}

// The count of kelvor_register series of each device, from 1.
std::vector<std::size_t> RegisterSeries(const std::string& page, std::size_t devices) {
  const auto samples = ParseExposition(page);
  std::vector<std::size_t> counts;
  for (std::size_t d = 1; d <= devices; ++d) {
    counts.push_back(Select(samples, "kelvor_register", {{"device", std::to_string(d)}}).size());
  }
  return counts;
}

TEST(MetricsRegisters, NoneLeavesOutTheFamilyAndTheOtherSeriesStayValid) {
  ASSERT_TRUE(Installed(KELVOR_PROMTOOL_PATH, "promtool"));
  ScratchDir dir;
  SimulatorProcess sim({"--generation", "7"});
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});
  MetricsRunner host(dir, {"--interval", "0.1", "--metrics-registers", "none"});
  const std::string page = PageWithRecords(host.port(), 2);
  ASSERT_EQ(host.Stop(), 0) << host.Output();

  EXPECT_EQ(page.find("kelvor_register"), std::string::npos) << page.substr(0, 2000);
  const auto samples = ParseExposition(page);
  EXPECT_EQ(Select(samples, "kelvor_last_record_timestamp_seconds").size(), 2u);
  EXPECT_EQ(Select(samples, "kelvor_device_up").size(), 2u);
  EXPECT_EQ(Select(samples, "kelvor_round_duration_seconds_count").size(), 2u);

  EXPECT_TRUE(PromtoolAccepts(KELVOR_PROMTOOL_PATH, dir, page));
}

struct Override {
  const char* name;
  std::vector<std::string> run;  // the run's --metrics-registers, if any
  std::vector<std::string> before;  // "metrics_registers" of devices 1 and 2
  // The same after a reload, which also adds device 3 (its page is then
  // one rendered after the reload).
  std::vector<std::string> after;
  std::size_t third;  // the kelvor_register series device 3 has
};

void PrintTo(const Override& c, std::ostream* os) { *os << c.name; }

class MetricsRegistersOverride : public ::testing::TestWithParam<Override> {};

// Device 1 has the series before the reload, device 2 after it; the family's
// head is written once whichever devices have them.
TEST_P(MetricsRegistersOverride, TheSiteEntrySaysForItsDeviceAndAReloadChangesIt) {
  const Override& c = GetParam();
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  dir.Write("site/site.json", SiteWith(sim.port(), c.before));
  std::vector<std::string> args{"--interval", "0.1"};
  args.insert(args.end(), c.run.begin(), c.run.end());
  MetricsRunner host(dir, args);

  const std::string before = PageWithRecords(host.port(), 2);
  EXPECT_EQ(RegisterSeries(before, 2), (std::vector<std::size_t>{kRegisterMap.size(), 0}));
  EXPECT_EQ(Occurrences(before, "# HELP kelvor_register "), 1u);
  EXPECT_EQ(Occurrences(before, "# TYPE kelvor_register gauge"), 1u);

  dir.Write("site/site.json", SiteWith(sim.port(), c.after));
  host.Signal(SIGHUP);
  ASSERT_TRUE(host.WaitForLine("zkm-host: site reloaded: 1 added, 0 removed, 2 changed"))
      << host.Output();
  const std::string after = PageWithRecords(host.port(), 3);
  EXPECT_EQ(RegisterSeries(after, 3),
            (std::vector<std::size_t>{0, kRegisterMap.size(), c.third}));
  EXPECT_EQ(Occurrences(after, "# HELP kelvor_register "), 1u);
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsRegistersOverride,
    ::testing::Values(Override{"AllOverNone", {"--metrics-registers", "none"},
                               {"\"all\"", ""}, {"", "\"all\"", ""}, 0},
                      Override{"NoneOverAll", {}, {"", "\"none\""}, {"\"none\"", "", ""},
                               kRegisterMap.size()}),
    [](const ::testing::TestParamInfo<Override>& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::string site_value;  // device 2's "metrics_registers", as JSON; "": none
  std::vector<std::string> extra;
  int status;
  std::string message;  // in stderr; "@site" stands for the site file's path
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class MetricsRegistersRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(MetricsRegistersRefused, EndsTheRunBeforeAnyPollingWithAClearMessage) {
  const Refused& c = GetParam();
  ScratchDir dir;
  WriteSite(dir, {{1, 7001, 1502}});
  dir.Write("site/site.json", SiteWith(1502, {"", c.site_value}));
  std::vector<std::string> args{"--plugin", KELVOR_PLUGIN_PATH, "--config",
                                dir / "site/site.json"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const auto run = RunHost(dir, args);
  EXPECT_EQ(run.status, c.status) << run.err;
  std::string message = c.message;
  if (const auto at = message.find("@site"); at != std::string::npos) {
    message.replace(at, 5, dir / "site/site.json");
  }
  EXPECT_NE(run.err.find(message), std::string::npos) << "wanted: " << message << "\n" << run.err;
  EXPECT_EQ(run.out.find("polling"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsRegistersRefused,
    ::testing::Values(
        Refused{"SiteValueNotAWord",
                "\"some\"",
                {"--metrics", "127.0.0.1:0"},
                78,
                "zkm-host: @site: device 2 (devices[1]), key \"metrics_registers\": must be "
                "\"all\", \"named\" or \"none\", not \"some\""},
        Refused{"SiteValueNotAText",
                "false",
                {"--metrics", "127.0.0.1:0"},
                78,
                "@site: device 2 (devices[1]), key \"metrics_registers\": must be \"all\", "
                "\"named\" or \"none\", not false"},
        Refused{"NamedWithoutNames",
                "\"named\"",
                {"--metrics", "127.0.0.1:0"},
                78,
                "zkm-host: @site: device 2 is to show its named values alone (metrics_registers "
                "\"named\"), but no register names file names them: give it \"register_names\", "
                "or run with --register-names FILE"},
        Refused{"OptionValue",
                "",
                {"--metrics", "127.0.0.1:0", "--metrics-registers", "few"},
                2,
                "zkm-host: --metrics-registers: 'few' is not all, named or none"},
        Refused{"OptionWithoutMetrics",
                "",
                {"--metrics-registers", "none"},
                2,
                "zkm-host: --metrics-registers needs --metrics"},
        Refused{"NamesWithoutMetrics",
                "",
                {"--register-names", "names.yml"},
                2,
                "zkm-host: --register-names needs --metrics"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

}  // namespace
