// zkm-host under systemd: each line's priority for the journal, the least
// level a run writes (--log-level), and the device on the plug-in's lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/site_file.h"
#include "tools/tool_fixtures.h"

namespace {

using kelvor::testing::ChildProcess;
using kelvor::testing::HostResult;
using kelvor::testing::Lines;
using kelvor::testing::ReadFile;
using kelvor::testing::RunHost;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::StartsWith;
using kelvor::testing::WriteSite;

std::size_t CountStarting(const std::string& text, const std::string& start) {
  std::size_t n = 0;
  for (const auto& line : Lines(text)) n += StartsWith(line, start) ? 1 : 0;
  return n;
}

// JOURNAL_STREAM naming `file` (made now, as the run's output will be: its
// inode is kept when the run opens it), as systemd sets it for its stream;
// put back as it was when it goes.
class JournalStream {
 public:
  JournalStream(const ScratchDir& dir, const std::string& file) {
    dir.Write(file, "");
    struct stat st {};
    if (::stat((dir / file).c_str(), &st) != 0) throw std::runtime_error("stat " + file);
    if (const char* was = ::getenv("JOURNAL_STREAM")) was_ = was;
    ::setenv("JOURNAL_STREAM",
             (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  }
  ~JournalStream() {
    was_ ? ::setenv("JOURNAL_STREAM", was_->c_str(), 1) : ::unsetenv("JOURNAL_STREAM");
  }

 private:
  std::optional<std::string> was_;
};

std::vector<std::string> HostArgs(const ScratchDir& dir, std::vector<std::string> more) {
  std::vector<std::string> args{"--plugin", KELVOR_PLUGIN_PATH, "--config",
                                dir / "site/site.json", "--rounds", "3", "--interval", "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Device 1 answers, device 2's address refuses every connection.
class LogLevelRun : public ::testing::Test {
 protected:
  LogLevelRun() { WriteSite(dir_, {{1, 7001, sim_.port()}, {2, 7002, refusing_.port()}}); }

  ScratchDir dir_;
  SimulatorProcess sim_;
  SimulatorProcess refusing_{{"--refuse"}};
};

// Standard error is the journal's: its lines carry their priority, standard
// output's (another file) do not; at warning, nothing of a round that went
// well is written, and the device that is down still is.
TEST_F(LogLevelRun, WarningKeepsADownDeviceAndLeavesOutWhatEveryRoundSays) {
  const JournalStream journal(dir_, "host.err");
  const HostResult run = RunHost(dir_, HostArgs(dir_, {"--log-level", "warning"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(CountStarting(run.err, "<4>zkm-host: device 2 is down: no record since the start"),
            1u)
      << run.err;
  EXPECT_EQ(CountStarting(run.err, "<4>"), Lines(run.err).size()) << run.err;
}

// At the default level everything is written as before, the plug-in's lines
// with their device; standard output is the journal's this time.
TEST_F(LogLevelRun, InfoWritesEveryLineAndThePlugInsSayTheirDevice) {
  const JournalStream journal(dir_, "host.out");
  const HostResult run = RunHost(dir_, HostArgs(dir_, {}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(CountStarting(run.out, "<6>") + CountStarting(run.out, "<5>"), Lines(run.out).size())
      << run.out;
  const std::size_t published = CountStarting(run.out, "<6>device 1: record 5156 published: ");
  EXPECT_GE(published, 1u) << run.out;
  EXPECT_EQ(CountStarting(run.out, "<6>device 1: rvSize is 0"), published) << run.out;
  EXPECT_EQ(CountStarting(run.out, "<6>device 1: InitSetting 7001 b_mode_:1"), 1u) << run.out;
  EXPECT_EQ(CountStarting(run.out, "<6>device 2: InitSetting 7002 b_mode_:1"), 1u) << run.out;
  EXPECT_EQ(CountStarting(run.out, "<5>zkm-host: summary:"), 1u) << run.out;
  EXPECT_EQ(CountStarting(run.err, "zkm-host: device 2 is down: no record since the start"), 1u)
      << run.err;
  EXPECT_EQ(CountStarting(run.err, "<"), 0u) << run.err;
}

// At notice, the service's level, the changes and the run's own lines are
// written, as notices, and nothing that every round says.
TEST_F(LogLevelRun, NoticeKeepsTheChangesAndLeavesOutEveryRound) {
  const JournalStream journal(dir_, "host.out");
  const HostResult run = RunHost(dir_, HostArgs(dir_, {"--log-level", "notice"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(CountStarting(run.out, "<5>"), Lines(run.out).size()) << run.out;
  EXPECT_EQ(CountStarting(run.out, "<5>zkm-host: polling 2 devices"), 1u) << run.out;
  EXPECT_EQ(CountStarting(run.out, "<5>zkm-host: summary:"), 1u) << run.out;
  EXPECT_EQ(run.out.find("record 5156 published"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("device 1: "), std::string::npos) << run.out;
  EXPECT_EQ(CountStarting(run.err, "zkm-host: device 2 is down: no record since the start"), 1u)
      << run.err;
}

TEST_F(LogLevelRun, ALevelThatIsNoneOfTheFourIsAUsageError) {
  const HostResult run = RunHost(dir_, HostArgs(dir_, {"--log-level", "debug"}));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "zkm-host: --log-level: 'debug' is not error, warning, notice or info\n"
            "Try 'zkm-host --help' for more information.\n");
}

// What keeps a run from starting is an error in the journal, every line.
TEST_F(LogLevelRun, WhatKeepsARunFromStartingIsAnError) {
  const JournalStream journal(dir_, "host.err");
  const HostResult usage = RunHost(dir_, HostArgs(dir_, {"--log-level", "debug"}));
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err,
            "<3>zkm-host: --log-level: 'debug' is not error, warning, notice or info\n"
            "<3>Try 'zkm-host --help' for more information.\n");
  dir_.Write("site/site.json", "{\"devices\": [");
  const HostResult config = RunHost(dir_, HostArgs(dir_, {}));
  EXPECT_NE(config.status, 0);
  EXPECT_TRUE(StartsWith(config.err, "<3>zkm-host: ")) << config.err;
  EXPECT_EQ(CountStarting(config.err, "<3>"), Lines(config.err).size()) << config.err;
}

// A reload the operator asked for and the runner refused is an error in
// the journal; the devices poll on.
TEST_F(LogLevelRun, AFailedReloadIsAnError) {
  const JournalStream journal(dir_, "host.err");
  ChildProcess host({KELVOR_RUNNER_PATH, "--plugin", KELVOR_PLUGIN_PATH, "--config",
                     dir_ / "site/site.json", "--interval", "0.02"},
                    ChildProcess::Output{true, {}}, dir_ / "host.err");
  auto read_until = [&host](const std::string& wanted) {
    for (auto line = host.ReadLine(); line; line = host.ReadLine()) {
      if (StartsWith(*line, wanted)) return true;
    }
    return false;
  };
  ASSERT_TRUE(read_until("device 1: record 5156 published: "));
  dir_.Write("site/site.json", "{\"devices\": [\n");
  host.Signal(SIGHUP);
  ASSERT_TRUE(read_until("zkm-host: SIGHUP received, reading the site configuration"));
  ASSERT_TRUE(read_until("device 1: record 5156 published: "));
  host.Signal(SIGTERM);
  while (host.ReadLine()) {
  }
  EXPECT_EQ(host.Wait(), 0);
  const std::string err = ReadFile(dir_ / "host.err");
  EXPECT_EQ(CountStarting(err, "<3>zkm-host: reload failed, the devices poll on as they were: "),
            1u)
      << err;
}

}  // namespace
