// Each device's state as the runner tells it: the lines when a device goes
// down, its cause changes and it is up again (DeviceWatch), why a device is
// left out, and end to end with the simulator and zkm-host as processes of
// their own: the simulator stopped and started again, a cause for each kind
// of failure, a left-out device through reloads, and a real Prometheus
// scraping the states.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <json/value.h>

#include "console/span_text.h"
#include "site/device_watch.h"
#include "site/left_out.h"
#include "site/polling.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/site_file.h"
#include "support/time_zone.h"
#include "tools/exposition.h"
#include "tools/http_get.h"
#include "tools/metrics_fixtures.h"
#include "tools/tool_fixtures.h"

namespace kelvor::site {
// A line compared by its text; its level is checked where it matters.
bool operator==(const Said& said, const std::string& text) { return said.text == text; }
void PrintTo(const Said& said, std::ostream* os) {
  *os << "level " << static_cast<int>(said.level) << ": " << said.text;
}
}  // namespace kelvor::site

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using kelvor::testing::ChildProcess;
using kelvor::testing::Eventually;
using kelvor::testing::HttpGet;
using kelvor::testing::HttpResponse;
using kelvor::testing::Installed;
using kelvor::testing::kSignalFile;
using kelvor::testing::MetricSample;
using kelvor::testing::MetricsRunner;
using kelvor::testing::ParseExposition;
using kelvor::testing::PrometheusServer;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::Select;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::StartsWith;
using kelvor::site::Diagnosis;
using kelvor::metrics::DownCause;
using kelvor::site::DeviceWatch;
using kelvor::console::LogLevel;
using kelvor::site::Said;

// ---- the lines, without processes ----

// Runs with TZ=UTC, so the local times in the lines are known.
class DeviceWatchLines : public ::testing::Test {
 protected:
  // 2026-05-04 08:35:01 UTC, `s` seconds on.
  static WallClock::time_point Wall(double s) {
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::duration<double>(1777883701 + s)));
  }
  const Clock::time_point t0_ = Clock::now();
  Clock::time_point At(double s) const {
    return t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

 private:
  kelvor::testing::ScopedTimeZone zone_{"UTC"};
};

TEST_F(DeviceWatchLines, OneLinePerChangeNeverOnePerCall) {
  const Diagnosis refused{DownCause::kRefused, "127.0.0.1:1502 refused the connection"};
  const Diagnosis timeout{DownCause::kConnectTimeout,
                          "127.0.0.1:1502 did not answer the connection within 0.5 s"};
  const std::string unknown = "127.0.0.1:1502: cause not known (--diagnose off)";
  DeviceWatch watch("device 2 (Supply fan room B)");
  EXPECT_EQ(watch.Published(At(0), Wall(0)), std::nullopt);
  // Down with the first call that publishes nothing, every 15 s.
  EXPECT_EQ(watch.Silent(At(15), Wall(15), refused, unknown),
            "zkm-host: device 2 (Supply fan room B) is down: no record since 08:35:01 (1 call): "
            "127.0.0.1:1502 refused the connection");
  EXPECT_TRUE(watch.down());
  EXPECT_EQ(watch.cause(), DownCause::kRefused);
  // The same cause again, or no diagnosis: nothing to say.
  EXPECT_EQ(watch.Silent(At(30), Wall(30), refused, unknown), std::nullopt);
  EXPECT_EQ(watch.Silent(At(45), Wall(45), std::nullopt, unknown), std::nullopt);
  EXPECT_EQ(watch.cause(), DownCause::kRefused);
  EXPECT_EQ(watch.Silent(At(60), Wall(60), timeout, unknown),
            "zkm-host: device 2 (Supply fan room B) is still down (4 calls without a record), "
            "the cause changed: 127.0.0.1:1502 did not answer the connection within 0.5 s");
  for (int call = 5; call <= 9; ++call) {
    EXPECT_EQ(watch.Silent(At(15 * call), Wall(15 * call), std::nullopt, unknown), std::nullopt);
  }
  EXPECT_EQ(watch.Published(At(150), Wall(150)),
            "zkm-host: device 2 (Supply fan room B) is up again after 2 min 15 s (9 calls "
            "without a record)");
  EXPECT_FALSE(watch.down());
  EXPECT_EQ(watch.cause(), DownCause::kUnknown);
  EXPECT_EQ(watch.Published(At(165), Wall(165)), std::nullopt);
  // Down a day later: the date is given too; and a diagnosis off says so.
  EXPECT_EQ(watch.Silent(At(86580), Wall(86580), std::nullopt, unknown),
            "zkm-host: device 2 (Supply fan room B) is down: no record since 2026-05-04 08:37:46 "
            "(1 call): 127.0.0.1:1502: cause not known (--diagnose off)");
  EXPECT_EQ(watch.cause(), DownCause::kUnknown);

  // A device down from its first call comes up, not up again.
  DeviceWatch fresh(kelvor::site::DeviceWho(3, ""));
  EXPECT_EQ(fresh.Silent(At(1), Wall(1), refused, unknown),
            "zkm-host: device 3 is down: no record since the start (1 call): 127.0.0.1:1502 "
            "refused the connection");
  EXPECT_EQ(fresh.Published(At(3.5), Wall(3.5)),
            "zkm-host: device 3 is up after 2.5 s (1 call without a record)");
}

// A link that drops every other call, polled every 5 s: said down and up
// until its fifth change, then flapping once, summed up every 10 min, and
// steady again once a whole window has passed without a change.
TEST_F(DeviceWatchLines, AFlappingDeviceIsSummedUpNotToldPerChange) {
  const Diagnosis closed{DownCause::kClosed,
                         "127.0.0.1:1502 closed the connection before answering"};
  DeviceWatch watch("device 2");
  std::vector<std::pair<int, Said>> said;  // by call
  for (int call = 1; call <= 250; ++call) {
    const double at = 5.0 * call;
    const bool published = call > 126 || call % 2 == 1;
    auto line = published ? watch.Published(At(at), Wall(at))
                          : watch.Silent(At(at), Wall(at), closed, "not known");
    if (line) said.emplace_back(call, *line);
  }
  const std::vector<std::pair<int, std::string>> want{
      {2, "zkm-host: device 2 is down: no record since 08:35:06 (1 call): 127.0.0.1:1502 closed "
          "the connection before answering"},
      {3, "zkm-host: device 2 is up again after 5.0 s (1 call without a record)"},
      {4, "zkm-host: device 2 is down: no record since 08:35:16 (1 call): 127.0.0.1:1502 closed "
          "the connection before answering"},
      {5, "zkm-host: device 2 is up again after 5.0 s (1 call without a record)"},
      {6, "zkm-host: device 2 is flapping: 5 changes between up and down in 20 s, 3 of its 5 "
          "calls published nothing (60 %); it is down, no record since 08:35:26: 127.0.0.1:1502 "
          "closed the connection before answering. Until it is steady, its changes are summed "
          "up every 10 min instead of said one by one"},
      {126, "zkm-host: device 2 is still flapping: in the last 10 min, 60 of its 120 calls "
            "published nothing (50 %), 120 changes between up and down; it is down, no record "
            "since 08:45:26: 127.0.0.1:1502 closed the connection before answering"},
      {246, "zkm-host: device 2 is still flapping: in the last 10 min, 0 of its 120 calls "
            "published nothing (0 %), 1 change between up and down; it is up"},
      {247, "zkm-host: device 2 is steady again, with no change for 10 min; it is up. It flapped "
            "for 10 min 5 s: 60 of its 241 calls published nothing (25 %), 121 changes between "
            "up and down"},
  };
  ASSERT_EQ(said.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(said[i].first, want[i].first) << i;
    EXPECT_EQ(said[i].second, want[i].second) << i;
  }
  // Changes are warnings, and up again, or steady and up, a notice.
  const std::vector<LogLevel> levels{LogLevel::kWarning, LogLevel::kNotice,  LogLevel::kWarning,
                                     LogLevel::kNotice,  LogLevel::kWarning, LogLevel::kWarning,
                                     LogLevel::kWarning, LogLevel::kNotice};
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(said[i].second.level, levels[i]) << i;
  EXPECT_FALSE(watch.flapping());
}

TEST(DeviceWatchText, SpansReadAsAnOperatorSaysThem) {
  const std::vector<std::pair<double, std::string>> cases{
      {0.04, "0.0 s"},     {0.4, "0.4 s"},      {9.9, "9.9 s"},         {45, "45 s"},
      {59.6, "1 min"},     {135, "2 min 15 s"}, {3600 + 300, "1 h 5 min"},
      {7200, "2 h"},       {2 * 86400 + 3 * 3600 + 59, "2 d 3 h"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(kelvor::console::SpanText(std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(seconds))),
              text)
        << seconds;
  }
}

// A look between calls ends a margin before the next is due, and is not
// made when too little is left.
TEST(DiagnosisBudget, EndsBeforeTheNextCall) {
  const Clock::time_point now = Clock::now();
  const std::vector<std::pair<std::optional<Clock::duration>, Clock::duration>> cases{
      {1s, 900ms},                  // the margin off
      {std::nullopt, 5s},           // after the last call: the most
      {15min, 5s},                  // never more than the most
      {349ms, Clock::duration{0}},  // less than the least left
      {-1s, Clock::duration{0}},    // the call overran its interval
  };
  for (const auto& [next, budget] : cases) {
    EXPECT_EQ(kelvor::site::DiagnosisBudget(now, next ? std::optional(now + *next) : std::nullopt),
              budget);
  }
  EXPECT_EQ(kelvor::site::DiagnosisBudget(now, now + 350ms), 250ms);
}

// ---- why a device is left out ----

Json::Value Mode(const Json::Value& b_mode) {
  Json::Value config(Json::objectValue);
  if (!b_mode.isNull()) config["appSetting"]["b_mode"] = b_mode;
  return config;
}

TEST(LeftOutReason, NamesTheFileWhatIsWrongAndWhatToDo) {
  ScratchDir dir;
  dir.Write("ini/7002.ini", "[AI]\nsupply_temp = 051301001,Supply air temperature\n");
  dir.Write("plain", "a file where a folder should be");
  const std::string file = dir / "ini/7002.ini";
  struct Case {
    const char* name;
    kelvor::site::SetUpFailure failure;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"NoAlarmSection",
       {"InitSetting", "No such node (ALARM)", file, Mode(Json::Value())},
       "InitSetting failed: the signal file " + file +
           " has no [ALARM] section, or an empty one: add an [ALARM] section with a line per "
           "alarm (key = alarm id,description), then reload zkm-host "
           "(SIGHUP, or systemctl reload)"},
      {"NoAiSection",
       {"InitSetting", "No such node (AI)", file, Mode(1)},
       "InitSetting failed: the signal file " + file +
           " has no [AI] section, or an empty one: add an [AI] section with a line per signal "
           "(key = signal id,signal name), then reload zkm-host (SIGHUP, or systemctl reload)"},
      {"Unreadable",
       {"InitSetting", "./ini/7002.ini: cannot open file", dir / "plain/ini/7002.ini", Mode("1")},
       "InitSetting failed: cannot read the signal file " + dir / "plain/ini/7002.ini" +
           ": Not a directory: make it a readable file, then reload zkm-host "
           "(SIGHUP, or systemctl reload)"},
      {"SyntaxError",
       {"InitSetting", "./ini/7002.ini(3): duplicate key name", file, Mode(1)},
       "InitSetting failed: the signal file " + file +
           " cannot be read as the plug-in reads it (./ini/7002.ini(3): duplicate key name): "
           "correct it, then reload zkm-host (SIGHUP, or systemctl reload)"},
      {"NotARegularFile",
       {"InitSetting", "the signal file " + file + " is a FIFO, not a regular file", file,
        Mode(1)},
       "InitSetting failed: the signal file " + file +
           " is a FIFO, not a regular file: put a regular file there, then reload zkm-host "
           "(SIGHUP, or systemctl reload)"},
      // Mode 5 reads no signal file: the entry is to blame.
      {"ThresholdMode",
       {"InitSetting", "bad threshold", file, Mode(5)},
       "InitSetting failed: bad threshold: check the device's entry in the site file, then "
       "reload zkm-host (SIGHUP, or systemctl reload)"},
      {"NoDevice",
       {"create", "the provider returned no device", "", Mode(1)},
       "create failed: the provider returned no device: check that --plugin names the "
       "kelvor_3 plug-in"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelvor::site::LeftOutReason(c.failure), c.reason) << c.name;
  }
  if (::geteuid() != 0) {  // root reads every file
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    EXPECT_EQ(kelvor::site::LeftOutReason({"InitSetting", "./ini/7002.ini: cannot open file", file,
                                       Mode(1)}),
              "InitSetting failed: cannot read the signal file " + file +
                  ": Permission denied: make it readable by the user zkm-host runs as (the "
                  "service user), then reload zkm-host (SIGHUP, or systemctl reload)");
  }
}

// ---- end to end ----

struct Entry {
  unsigned number;
  std::uint32_t data_id;
  int port;
  std::string name;  // none when empty
};

// site/site.json with these devices, site/ini/kelvor_3.ini for all of them.
void WriteNamedSite(const ScratchDir& dir, const std::vector<Entry>& devices) {
  std::string json = "{\"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Entry& d = devices[i];
    json += std::string(i ? ",\n" : "\n") + "  {\"number\": " + std::to_string(d.number) +
            ", \"data_id\": " + std::to_string(d.data_id) +
            ", \"ip\": \"127.0.0.1\", \"port\": " + std::to_string(d.port) +
            (d.name.empty() ? "" : ", \"name\": \"" + d.name + "\"") + "}";
  }
  dir.Write("site/site.json", json + "\n]}\n");
  dir.Write("site/ini/kelvor_3.ini", kSignalFile);
}

// The runner with its standard error in its output, as an operator reads
// its log.
class LiveRunner : public MetricsRunner {
 public:
  LiveRunner(const ScratchDir& dir, const std::vector<std::string>& extra)
      : MetricsRunner(dir, extra, Errors::kWithOutput) {}
};

using Samples = std::vector<MetricSample>;

// Scrapes until `ready` holds (the page may be up to a second old): the
// last scrape, whether it held or the test's patience ran out.
Samples ScrapeUntil(int port, const std::function<bool(const Samples&)>& ready) {
  Samples samples;
  Eventually([&] {
    const HttpResponse r = HttpGet(port, "/metrics");
    samples = r.status == 200 ? ParseExposition(r.body) : Samples{};
    return ready(samples);
  });
  return samples;
}

// The one label value of state set `name` (label `key`) that is 1 for the
// device; "none" when it has no series, "several" unless exactly one is 1
// and the others 0.
std::string OneOf(const Samples& samples, const std::string& name, const std::string& key,
                  const std::string& device) {
  const auto series = Select(samples, name, {{"device", device}});
  if (series.empty()) return "none";
  std::string one;
  for (const MetricSample& s : series) {
    if (s.value != 0 && (s.value != 1 || !one.empty())) return "several";
    if (s.value == 1) one = s.labels.at(key);
  }
  return one.empty() ? "several" : one;
}

std::string State(const Samples& s, const std::string& device) {
  return OneOf(s, "kelvor_device_state", "state", device);
}
std::string Cause(const Samples& s, const std::string& device) {
  return OneOf(s, "kelvor_device_down_cause", "cause", device);
}
std::optional<double> Value(const Samples& s, const std::string& name,
                            const std::string& device) {
  const auto found = Select(s, name, {{"device", device}});
  if (found.size() != 1) return std::nullopt;
  return found[0].value;
}

// The simulator killed mid-run and started again on the same port: the
// device is told down, refused, with its first call that publishes
// nothing, and up again with its first round after.
TEST(DeviceStateLive, SimulatorStoppedAndStartedAgain) {
  ScratchDir dir;
  std::optional<SimulatorProcess> sim(std::in_place);
  const int port = sim->port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  WriteNamedSite(dir, {{1, 7001, port, "Supply fan room B"}});
  // Time for a diagnosis between two calls.
  LiveRunner host(dir, {"--interval", "1"});
  ASSERT_TRUE(host.WaitForLine("device 1: record 5156 published")) << host.Output();
  Samples s = ScrapeUntil(host.port(), [](const Samples& s) { return State(s, "1") == "polling"; });
  EXPECT_EQ(State(s, "1"), "polling");
  EXPECT_EQ(Value(s, "kelvor_device_up", "1"), 1);
  EXPECT_EQ(Cause(s, "1"), "none");
  const auto first_success = Value(s, "kelvor_last_success_timestamp_seconds", "1");
  ASSERT_TRUE(first_success.has_value());

  // Stopped as an operator stops it: refused from the first look on.
  sim->process().Signal(SIGTERM);
  sim->process().Wait();
  sim.reset();
  const auto down = host.WaitForLine(" is down: ");
  ASSERT_TRUE(down) << host.Output();
  // "(1 call)": said as the first call that published nothing ended.
  EXPECT_TRUE(std::regex_match(
      *down, std::regex("zkm-host: device 1 \\(Supply fan room B\\) is down: no record since "
                        "\\d\\d:\\d\\d:\\d\\d \\(1 call\\): " +
                        address + " refused the connection")))
      << *down;
  s = ScrapeUntil(host.port(), [](const Samples& s) { return Cause(s, "1") == "refused"; });
  EXPECT_EQ(State(s, "1"), "failing");
  EXPECT_EQ(Cause(s, "1"), "refused");
  EXPECT_EQ(Value(s, "kelvor_device_up", "1"), 0);
  const auto last_success = Value(s, "kelvor_last_success_timestamp_seconds", "1");
  ASSERT_TRUE(last_success.has_value());
  EXPECT_GE(*last_success, *first_success);

  ChildProcess again({KELVOR_SIM_PATH, "--port", std::to_string(port), "--quiet"}, {true, {}});
  ASSERT_EQ(again.ReadLine(), "kelvor-sim listening on " + address);
  const auto up = host.WaitForLine(" is up again after ");
  ASSERT_TRUE(up) << host.Output();
  EXPECT_TRUE(std::regex_match(*up, std::regex("zkm-host: device 1 \\(Supply fan room B\\) is up "
                                               "again after [^(]+ \\(\\d+ calls? without a "
                                               "record\\)")))
      << *up;
  s = ScrapeUntil(host.port(), [](const Samples& s) { return State(s, "1") == "polling"; });
  EXPECT_EQ(State(s, "1"), "polling");
  EXPECT_EQ(Cause(s, "1"), "none");
  EXPECT_GT(Value(s, "kelvor_last_success_timestamp_seconds", "1"), last_success);
  // Once per change: one down line, one up line, whatever the calls between.
  EXPECT_EQ(host.CountLines(" is down: "), 1u);
  EXPECT_EQ(host.CountLines(" is still down "), 0u) << host.Output();

  // Down again within the minute of its last look: no connection of the
  // runner's own until the minute is up, and the line says so.
  again.Signal(SIGKILL);
  again.Wait();
  const auto second = host.WaitForLine(" is down: ", 2);
  ASSERT_TRUE(second) << host.Output();
  EXPECT_TRUE(std::regex_search(*second, std::regex("\\(1 call\\): " + address +
                                                    ": cause not known \\(looked at last at "
                                                    "\\d\\d:\\d\\d:\\d\\d, and at most once "
                                                    "a minute\\)$")))
      << *second;
  EXPECT_EQ(host.Stop(), 0);
}

struct CauseCase {
  const char* name;
  std::vector<std::string> sim;    // kelvor-sim options
  std::vector<std::string> extra;  // zkm-host options
  std::string cause;               // the metric's
  std::vector<std::string> said;   // each in the down line; "@address" stands for the address
  std::string reg;                 // the register label of its detail series
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class DeviceStateCause : public ::testing::TestWithParam<CauseCase> {};

// Each failure is told with its cause, in the down line and in the metrics.
TEST_P(DeviceStateCause, IsInTheDownLineAndTheMetrics) {
  const CauseCase& c = GetParam();
  ScratchDir dir;
  SimulatorProcess sim(c.sim);
  const std::string address = "127.0.0.1:" + std::to_string(sim.port());
  WriteNamedSite(dir, {{4, 7004, sim.port(), ""}});
  std::vector<std::string> extra = c.extra;
  if (extra.empty()) extra = {"--interval", "0.5"};
  LiveRunner host(dir, extra);
  const auto down = host.WaitForLine(" is down: ");
  ASSERT_TRUE(down) << host.Output();
  EXPECT_TRUE(StartsWith(*down, "zkm-host: device 4 is down: no record since the start (1 call): " +
                                    address))
      << *down;
  for (std::string part : c.said) {
    if (const auto at = part.find("@address"); at != std::string::npos) {
      part.replace(at, 8, address);
    }
    EXPECT_NE(down->find(part), std::string::npos) << "wanted: " << part << "\n" << *down;
  }
  const Samples s =
      ScrapeUntil(host.port(), [&](const Samples& s) { return Cause(s, "4") == c.cause; });
  EXPECT_EQ(State(s, "4"), "failing");
  EXPECT_EQ(Cause(s, "4"), c.cause);
  EXPECT_EQ(Value(s, "kelvor_last_success_timestamp_seconds", "4"), std::nullopt);
  // The down line's detail, and the register, as labels a rule can print.
  const auto detail = Select(s, "kelvor_device_down_detail", {{"device", "4"}});
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].labels.at("cause"), c.cause);
  EXPECT_EQ(detail[0].labels.at("register"), c.reg);
  EXPECT_NE(down->find(": " + detail[0].labels.at("detail")), std::string::npos)
      << *down << "\n" << detail[0].labels.at("detail");
  EXPECT_EQ(host.CountLines(" is down: "), 1u) << host.Output();
  EXPECT_EQ(host.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceStateCause,
    ::testing::Values(
        CauseCase{"Refused", {"--refuse"}, {}, "refused", {"@address refused the connection"}, ""},
        CauseCase{"ExceptionAtTheFirstRegister",
                  {"--exception-at", "836"},
                  {},
                  "exception",
                  {"register 836", "exception"},
                  "836"},
        // Another model or firmware: the first register reads fine, the
        // map is read on, between the calls, to the value that fails.
        CauseCase{"ExceptionDeepInTheMap",
                  {"--exception-at", "1000", "--exception-code", "4"},
                  {"--interval", "5"},
                  "exception",
                  {"@address answered register 1000 with Modbus exception 4",
                   ", after 115 values that read fine"},
                  "1000"},
        CauseCase{"DiagnoseOff",
                  {"--refuse"},
                  {"--interval", "0.5", "--diagnose", "off"},
                  "unknown",
                  {"@address: cause not known (--diagnose off)"},
                  ""}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

struct FlapCase {
  const char* name;
  const char* flap;  // kelvor-sim --flap UP:DOWN
};

void PrintTo(const FlapCase& c, std::ostream* os) { *os << c.name; }

class DeviceStateFlapping : public ::testing::TestWithParam<FlapCase> {};

// A link that drops connections in a rhythm: the device is said flapping
// once, with its share of calls that published nothing, and no line per
// change follows; the counter of changes and the page show it; and the
// runner's own reads keep to one a minute, as the simulator's log counts
// them: reads of register 836 that began no round that was published.
TEST_P(DeviceStateFlapping, IsSaidOnceAndLookedAtOnceAMinute) {
  ScratchDir dir;
  SimulatorProcess sim({"--flap", GetParam().flap, "--log", dir / "sim.log"});
  WriteNamedSite(dir, {{5, 7005, sim.port(), ""}});
  const auto start = Clock::now();
  LiveRunner host(dir, {"--interval", "0.2"});
  const auto flapping = host.WaitForLine(" is flapping: ");
  ASSERT_TRUE(flapping) << host.Output();
  EXPECT_TRUE(std::regex_match(
      *flapping,
      std::regex("zkm-host: device 5 is flapping: 5 changes between up and down in [^,]+, \\d+ "
                 "of its \\d+ calls published nothing \\(\\d+ %\\); it is (up|down, no "
                 "record since [^:]+:\\d\\d:\\d\\d: .+)\\. Until it is steady, its changes "
                 "are summed up every 10 min instead of said one by one")))
      << *flapping;
  // Four changes said one by one, the fifth as flapping.
  const std::size_t said = host.CountLines(" is down: ") + host.CountLines(" is up");
  EXPECT_EQ(said, 4u) << host.Output();
  const Samples s = ScrapeUntil(host.port(), [](const Samples& s) {
    return Value(s, "kelvor_device_state_changes_total", "5").value_or(0) >= 10;
  });
  EXPECT_GE(Value(s, "kelvor_device_state_changes_total", "5"), 10) << host.Output();
  const HttpResponse page = HttpGet(host.port(), "/status.json");
  EXPECT_NE(page.body.find("\"flapping\": true"), std::string::npos) << page.body;
  EXPECT_EQ(host.CountLines(" is down: ") + host.CountLines(" is up"), said) << host.Output();
  EXPECT_EQ(host.CountLines(" is flapping: "), 1u);
  EXPECT_EQ(host.Stop(), 0);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - start);

  std::size_t first_reads = 0;
  const std::string log = ReadFile(dir / "sim.log");
  for (auto at = log.find("start=836 "); at != std::string::npos;
       at = log.find("start=836 ", at + 1)) {
    ++first_reads;
  }
  const std::size_t rounds = host.CountLines("device 5: record 5156 published");
  EXPECT_LE(first_reads, rounds + 1 + static_cast<std::size_t>(minutes.count())) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(Rhythms, DeviceStateFlapping,
                         ::testing::Values(FlapCase{"EveryOtherCall", "1:1"},
                                           FlapCase{"EveryThirdCall", "2:1"},
                                           FlapCase{"RunsOfFive", "5:5"}),
                         [](const ::testing::TestParamInfo<FlapCase>& info) {
                           return std::string(info.param.name);
                         });

// A device whose signal file lacks a section is told with the file and the
// fix, and keeps its series, left out, through reloads until it leaves the
// site file; the reload line counts the devices left out.
TEST(DeviceStateLive, ALeftOutDeviceKeepsItsSeriesThroughReloads) {
  ScratchDir dir;
  SimulatorProcess sim;
  const std::vector<Entry> site{{1, 7001, sim.port(), ""}, {2, 7002, sim.port(), "Pump 2"}};
  WriteNamedSite(dir, site);
  dir.Write("site/ini/7002.ini", "[AI]\nsupply_temp = 051301001,Supply air temperature\n");
  LiveRunner host(dir, {"--interval", "0.2"});
  EXPECT_EQ(host.WaitForLine(" is left out: "),
            "zkm-host: device 2 (Pump 2) is left out: InitSetting failed: the signal file " +
                dir / "site/ini/7002.ini" +
                " has no [ALARM] section, or an empty one: add an [ALARM] section with a line "
                "per alarm (key = alarm id,description), then reload zkm-host "
                "(SIGHUP, or systemctl reload)");
  Samples s = ScrapeUntil(host.port(), [](const Samples& s) { return State(s, "1") == "polling"; });
  EXPECT_EQ(State(s, "2"), "left_out");
  EXPECT_EQ(Cause(s, "2"), "setup");
  EXPECT_EQ(Value(s, "kelvor_device_up", "2"), 0);
  // The reason, as a label a rule can print.
  const auto detail = Select(s, "kelvor_device_down_detail", {{"device", "2"}});
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].labels.at("cause"), "setup");
  EXPECT_EQ(detail[0].labels.at("register"), "");
  EXPECT_EQ("zkm-host: device 2 (Pump 2) is left out: " + detail[0].labels.at("detail"),
            host.WaitForLine(" is left out: "));
  const auto info = Select(s, "kelvor_device_info", {{"device", "2"}});
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].labels, (std::map<std::string, std::string>{
                                {"device", "2"},
                                {"data_id", "7002"},
                                {"address", "127.0.0.1:" + std::to_string(sim.port())},
                                {"name", "Pump 2"}}));
  EXPECT_EQ(info[0].value, 1);

  // A device added without its [AI] section is left out too; the one left
  // out, unchanged, stays so.
  std::vector<Entry> more = site;
  more.push_back({3, 7003, sim.port(), ""});
  WriteNamedSite(dir, more);
  dir.Write("site/ini/7003.ini", "[ALARM]\nhigh_temp = 051401001,Return air temperature high\n");
  host.Signal(SIGHUP);
  EXPECT_TRUE(host.WaitForLine(
      "zkm-host: site reloaded: 1 added, 0 removed, 0 changed, 2 unchanged, 2 left out"))
      << host.Output();
  EXPECT_TRUE(host.WaitForLine("zkm-host: device 3 is left out: InitSetting failed: the signal "
                               "file " + dir / "site/ini/7003.ini" + " has no [AI] section"))
      << host.Output();
  s = ScrapeUntil(host.port(), [](const Samples& s) { return State(s, "3") == "left_out"; });
  EXPECT_EQ(State(s, "2"), "left_out");
  EXPECT_EQ(State(s, "3"), "left_out");

  // Out of the site file: its series go.
  WriteNamedSite(dir, {site[0], more[2]});
  host.Signal(SIGHUP);
  EXPECT_TRUE(host.WaitForLine(
      "zkm-host: site reloaded: 0 added, 1 removed, 0 changed, 2 unchanged, 1 left out"))
      << host.Output();
  s = ScrapeUntil(host.port(), [](const Samples& s) { return State(s, "2") == "none"; });
  EXPECT_EQ(State(s, "2"), "none");
  EXPECT_TRUE(Select(s, "kelvor_device_info", {{"device", "2"}}).empty());
  EXPECT_EQ(State(s, "3"), "left_out");
  EXPECT_EQ(State(s, "1"), "polling");

  // Its signal file put right, its entry unchanged: a reload sets it up.
  dir.Write("site/ini/7003.ini",
            "[AI]\nsupply_temp = 051301001,Supply air temperature\n"
            "[ALARM]\nhigh_temp = 051401001,Return air temperature high\n");
  host.Signal(SIGHUP);
  EXPECT_TRUE(host.WaitForLine("zkm-host: device 3 was left out and is set up now, polled at "
                               "127.0.0.1:" + std::to_string(sim.port())))
      << host.Output();
  EXPECT_TRUE(host.WaitForLine(
      "zkm-host: site reloaded: 0 added, 0 removed, 0 changed, 2 unchanged, 0 left out"))
      << host.Output();
  s = ScrapeUntil(host.port(), [](const Samples& s) { return State(s, "3") == "polling"; });
  EXPECT_EQ(State(s, "3"), "polling");
  EXPECT_EQ(Cause(s, "3"), "none");
  EXPECT_TRUE(Select(s, "kelvor_device_down_detail", {}).empty());
  EXPECT_EQ(host.Stop(), 0);
}

// A real Prometheus scrapes a device polling, one failing and one left out,
// and its queries show each in its state, with its cause.
TEST(DeviceStatePrometheus, AScrapeShowsEveryState) {
  ASSERT_TRUE(Installed(KELVOR_PROMETHEUS_PATH, "prometheus"));
  ScratchDir dir;
  SimulatorProcess sim;
  SimulatorProcess refusing({"--refuse"});
  WriteNamedSite(dir, {{1, 7001, sim.port(), "Supply fan"},
                       {2, 7002, refusing.port(), ""},
                       {3, 7003, sim.port(), ""}});
  dir.Write("site/ini/7003.ini", "[AI]\nsupply_temp = 051301001,Supply air temperature\n");
  LiveRunner host(dir, {"--interval", "0.5"});
  PrometheusServer prometheus(dir, host.port());

  ASSERT_TRUE(prometheus.WaitUntilReady());
  // Asked until a scrape after the first calls of both polled devices.
  auto ones = [&](const std::string& query, const std::string& label) {
    std::map<std::string, std::string> by_device;
    for (const Json::Value& series : prometheus.Query(query)) {
      by_device[series["metric"]["device"].asString()] = series["metric"][label].asString();
    }
    return by_device;
  };
  const std::map<std::string, std::string> states{
      {"1", "polling"}, {"2", "failing"}, {"3", "left_out"}};
  const std::map<std::string, std::string> causes{{"2", "refused"}, {"3", "setup"}};
  ASSERT_TRUE(Eventually([&] {
    return ones("kelvor_device_state == 1", "state") == states &&
           ones("kelvor_device_down_cause == 1", "cause") == causes;
  })) << "states: " << ones("kelvor_device_state == 1", "state").size() << "\n"
      << prometheus.Log() << host.Output();
  EXPECT_EQ(ones("kelvor_device_up == 1", "device"), (std::map<std::string, std::string>{{"1", "1"}}));
  EXPECT_EQ(ones("kelvor_device_info", "name"),
            (std::map<std::string, std::string>{{"1", "Supply fan"}, {"2", ""}, {"3", ""}}));
  EXPECT_EQ(ones("kelvor_device_poll_interval_seconds == 0.5", "device").size(), 3u);
}

}  // namespace
