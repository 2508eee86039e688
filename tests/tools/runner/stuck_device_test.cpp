// A device stuck in its round holds up neither a reload nor the end of the
// run: zkm-host and kelvor-sim as processes, the equipment answering a byte
// at a time, each byte inside the Modbus library's timeout, so that a round
// lasts far longer than any test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/site_file.h"
#include "tools/history_fixtures.h"
#include "tools/tool_fixtures.h"

namespace {

using kelvor::testing::ChildProcess;
using kelvor::testing::HistoryEntries;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::StartsWith;
using kelvor::testing::WriteSite;

// Each reply a byte per 0.1 s: 0.4 s inside the library's 0.5 s timeout,
// and a round of 564 replies takes about ten minutes. Every request is
// logged, so the test knows when a device's round has begun.
const std::vector<std::string> kStuck = {"--log", "-", "--dribble-at", "836-1619",
                                         "--dribble-ms", "100"};

std::vector<std::string> HostArgs(const ScratchDir& dir, std::vector<std::string> more) {
  std::vector<std::string> args{KELVOR_RUNNER_PATH, "--plugin", KELVOR_PLUGIN_PATH, "--config",
                                dir / "site/site.json", "--interval", "0.2"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// True once the simulator has logged a request: a device is in a round.
bool AwaitRequest(SimulatorProcess& sim) {
  for (auto line = sim.process().ReadLine(); line; line = sim.process().ReadLine()) {
    if (StartsWith(*line, "unit=")) return true;
  }
  return false;
}

// Reads the runner's output until a line starts with `prefix`.
bool ReadUntil(ChildProcess& host, const std::string& prefix) {
  for (auto line = host.ReadLine(); line; line = host.ReadLine()) {
    if (StartsWith(*line, prefix)) return true;
  }
  return false;
}

// The rest of the runner's output, and its summary lines among them.
std::vector<std::string> SummaryLines(ChildProcess& host) {
  std::vector<std::string> lines;
  for (auto line = host.ReadLine(); line; line = host.ReadLine()) {
    if (StartsWith(*line, "  device ") || StartsWith(*line, "zkm-host: summary")) {
      lines.push_back(*line);
    }
  }
  return lines;
}

std::string Address(const SimulatorProcess& sim) {
  return "127.0.0.1:" + std::to_string(sim.port());
}

std::string StillInRound(const std::string& device) {
  return "zkm-host: " + device +
         " is still in polling call 1, 10 s after polling was to end: leaving without waiting "
         "for it\n";
}

// A reload that changes a stuck device sets up its new instance at once;
// SIGTERM ends the run after a grace, naming the devices still in a round,
// the one the reload took away and one that runs, and leaves them be.
TEST(StuckDevice, NeitherAReloadNorSigtermWaitsForIt) {
  ScratchDir dir;
  SimulatorProcess healthy;
  SimulatorProcess stuck_old(kStuck);
  SimulatorProcess stuck_new(kStuck);
  WriteSite(dir, {{1, 7001, healthy.port()}, {2, 7002, stuck_old.port()}});
  ChildProcess host(HostArgs(dir, {}), ChildProcess::Output{true, {}}, dir / "host.err");
  ASSERT_TRUE(AwaitRequest(stuck_old));
  ASSERT_TRUE(ReadUntil(host, "device 1: record 5156 published"));

  WriteSite(dir, {{1, 7001, healthy.port()}, {2, 7102, healthy.port()},
                  {3, 7003, stuck_new.port()}});
  host.Signal(SIGHUP);
  // Said at once, although the old device 2 is still in its round.
  ASSERT_TRUE(
      ReadUntil(host, "zkm-host: site reloaded: 1 added, 0 removed, 1 changed, 1 unchanged"))
      << ReadFile(dir / "host.err");
  ASSERT_TRUE(ReadUntil(host, "device 2: record 5156 published: data id 7102"));
  ASSERT_TRUE(AwaitRequest(stuck_new));

  host.Signal(SIGTERM);
  const std::vector<std::string> summary = SummaryLines(host);
  const std::string err = ReadFile(dir / "host.err");
  ASSERT_EQ(host.Wait(), 0) << err;
  const std::string old_device = "device 2 (data id 7002, " + Address(stuck_old) + ")";
  const std::string new_device = "device 3 (data id 7003, " + Address(stuck_new) + ")";
  EXPECT_NE(err.find(StillInRound(old_device)), std::string::npos) << err;
  EXPECT_NE(err.find(StillInRound(new_device)), std::string::npos) << err;
  ASSERT_EQ(summary.size(), 5u);
  EXPECT_EQ(summary[0], "zkm-host: summary (stopped by SIGTERM):");
  EXPECT_EQ(summary[1], "  " + old_device +
                            ": 0 polling calls, 0 records published, 0 calls published nothing; "
                            "changed by a reload and set up anew; still in polling call 1 when "
                            "the run ended");
  EXPECT_TRUE(StartsWith(summary[2], "  device 1 (data id 7001, ")) << summary[2];
  EXPECT_TRUE(StartsWith(summary[3], "  device 2 (data id 7102, ")) << summary[3];
  EXPECT_EQ(summary[4], "  " + new_device +
                            ": 0 polling calls, 0 records published, 0 calls published nothing; "
                            "still in polling call 1 when the run ended");
}

// When the calls of every running device are done, the run ends the same
// way, without the stuck device a reload took away.
TEST(StuckDevice, TheRunEndsWhenItsRoundsAreDoneWithoutADeviceAReloadTookAway) {
  ScratchDir dir;
  SimulatorProcess healthy;
  SimulatorProcess stuck(kStuck);
  WriteSite(dir, {{1, 7001, stuck.port()}});
  ChildProcess host(HostArgs(dir, {"--rounds", "1"}), ChildProcess::Output{true, {}},
                    dir / "host.err");
  ASSERT_TRUE(AwaitRequest(stuck));

  WriteSite(dir, {{2, 7002, healthy.port()}});
  host.Signal(SIGHUP);
  const std::vector<std::string> summary = SummaryLines(host);
  const std::string err = ReadFile(dir / "host.err");
  ASSERT_EQ(host.Wait(), 0) << err;
  const std::string device = "device 1 (data id 7001, " + Address(stuck) + ")";
  // Device 2's one call publishes, unless a loaded machine times it out:
  // then it is told down, and the run ends all the same once that call is
  // done.
  const std::string down = "zkm-host: device 2 is down: ";
  const auto down_at = err.find(down);
  std::string rest = err;
  if (down_at != std::string::npos) rest.erase(down_at, err.find('\n', down_at) + 1 - down_at);
  EXPECT_EQ(rest, StillInRound(device)) << err;
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "zkm-host: summary:",
                         "  " + device +
                             ": 0 polling calls, 0 records published, 0 calls published nothing; "
                             "removed by a reload; still in polling call 1 when the run ended",
                         "  device 2 (data id 7002, " + Address(healthy) + "): 1 polling call, " +
                             (down_at == std::string::npos
                                  ? "1 record published, 0 calls published nothing"
                                  : "0 records published, 1 call published nothing")}));
}

// What asks for the stop: a signal, or (0) the reader of standard output
// going away while a healthy device prints.
struct Stop {
  const char* name;
  int signal;
  const char* said;  // the summary's head, or (no signal) the line on standard error
};

void PrintTo(const Stop& stop, std::ostream* out) { *out << stop.name; }

class EveryStop : public ::testing::TestWithParam<Stop> {};

// Whatever asks for it, a stop waits the grace for a round that trickles
// and no longer: the device still in it is named, the history holds every
// record published and is closed (its journal gone), and the status is 0.
TEST_P(EveryStop, EndsAfterTheGraceWithTheHistoryClosed) {
  ScratchDir dir;
  SimulatorProcess healthy;
  SimulatorProcess stuck(kStuck);
  WriteSite(dir, {{1, 7001, healthy.port()}, {2, 7002, stuck.port()}});
  const std::string history = dir / "history.sqlite";
  ChildProcess host(HostArgs(dir, {"--history", history}), ChildProcess::Output{true, {}},
                    dir / "host.err");
  ASSERT_TRUE(AwaitRequest(stuck));
  ASSERT_TRUE(ReadUntil(host, "device 1: record 5156 published"));
  if (GetParam().signal != 0) {
    host.Signal(GetParam().signal);
  } else {
    host.ClosePipe();
  }
  const std::vector<std::string> summary = SummaryLines(host);
  // Far short of the 49 minutes the round would take, far past the grace.
  const int status = host.Wait(std::chrono::seconds(90));
  const std::string err = ReadFile(dir / "host.err");
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find(StillInRound("device 2 (data id 7002, " + Address(stuck) + ")")),
            std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(history + "-wal"));
  const std::int64_t entries = HistoryEntries(history);
  ASSERT_GE(entries, 1);
  if (GetParam().signal == 0) {
    EXPECT_NE(err.find(GetParam().said), std::string::npos) << err;
    return;
  }
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_EQ(summary[0], GetParam().said);
  const std::string n = std::to_string(entries);
  const bool one = entries == 1;
  const std::string head = "  device 1 (data id 7001, " + Address(healthy) + "): ";
  const std::string published = n + (one ? " record published" : " records published");
  if (err.find("zkm-host: device 1 is down: ") == std::string::npos) {
    EXPECT_EQ(summary[1], head + n + (one ? " polling call, " : " polling calls, ") + published +
                              ", 0 calls published nothing");
  } else {
    // A call that published nothing on a loaded machine: the history still
    // holds every record the summary counts.
    EXPECT_TRUE(StartsWith(summary[1], head)) << summary[1];
    EXPECT_NE(summary[1].find(" polling calls, " + published + ", "), std::string::npos)
        << summary[1];
  }
}

INSTANTIATE_TEST_SUITE_P(
    SignalsAndLostOutput, EveryStop,
    ::testing::Values(Stop{"Sigint", SIGINT, "zkm-host: summary (stopped by SIGINT):"},
                      Stop{"Sigterm", SIGTERM, "zkm-host: summary (stopped by SIGTERM):"},
                      Stop{"LostOutput", 0,
                           "zkm-host: standard output went away, stopping after the current "
                           "round\n"}),
    [](const ::testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });

// The grace does not hold up a second signal.
TEST(StuckDevice, ASecondSignalLeavesAtOnce) {
  ScratchDir dir;
  SimulatorProcess stuck(kStuck);
  WriteSite(dir, {{1, 7001, stuck.port()}});
  ChildProcess host(HostArgs(dir, {}), ChildProcess::Output{true, {}}, dir / "host.err");
  ASSERT_TRUE(AwaitRequest(stuck));
  host.Signal(SIGTERM);
  ASSERT_TRUE(ReadUntil(host, "zkm-host: SIGTERM received, stopping after the current round"));
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(), 130);
  EXPECT_NE(ReadFile(dir / "host.err")
                .find("zkm-host: SIGINT received again, leaving without waiting for the rounds "
                      "in progress"),
            std::string::npos)
      << ReadFile(dir / "host.err");
}

}  // namespace
