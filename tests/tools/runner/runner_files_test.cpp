// What zkm-host reads and writes when the files around it fail: a record
// file on a disk that fills up and frees room again, standard output closed
// or on a full device, and relative paths read again by a reload after the
// runner changed into the site folder. zkm-host and kelvor-sim as processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "record/kelvor_3_data.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/site_file.h"
#include "tools/history_fixtures.h"
#include "tools/tool_fixtures.h"

namespace {

namespace fs = std::filesystem;
using kelvor::testing::ChildProcess;
using kelvor::testing::Eventually;
using kelvor::testing::HistoryEntries;
using kelvor::testing::HostResult;
using kelvor::testing::kPatience;
using kelvor::testing::ReadFile;
using kelvor::testing::RunHost;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::SmallTmpfs;
using kelvor::testing::StartsWith;
using kelvor::testing::WriteSite;

const std::string kPublished = "device 1: record 5156 published";

// zkm-host run by sh in the folder `cwd`, with `redirect` (shell syntax)
// applied to it: the test can close or merge its streams.
std::vector<std::string> ThroughShell(const std::string& cwd, const std::string& redirect,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" " + redirect, cwd,
                                KELVOR_RUNNER_PATH, "--plugin", KELVOR_PLUGIN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Reads the output until a line starts with `prefix`: that line; `published`
// counts the records device 1 published on the way. A line that never comes
// while others do is given up when the test's patience runs out. No pause
// between reads: each waits for its line.
std::optional<std::string> ReadUntil(ChildProcess& host, const std::string& prefix,
                                     std::size_t& published) {
  std::optional<std::string> line;
  const auto found = [&] { return line && StartsWith(*line, prefix); };
  Eventually(
      [&] {
        line = host.ReadLine();
        if (line && StartsWith(*line, kPublished)) ++published;
        return !line || found();
      },
      kPatience, std::chrono::seconds(0));
  return found() ? line : std::nullopt;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The disk under the record file fills in the middle of an append: the torn
// record is cut off, the records published meanwhile are left out and
// counted, and once there is room they follow whole, so decode reads all.
TEST(RecordFile, AFullDiskLeavesWholeRecordsOnlyAndItsEndIsSaid) {
  SmallTmpfs disk("64k");
  ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs: " << disk.error();
  // One page of room: two records, and 938 bytes of the third.
  disk.Fill("filler");
  const auto filler = static_cast<std::uintmax_t>(fs::file_size(disk / "filler"));
  fs::resize_file(disk / "filler", filler - 4096);
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  const std::string records = disk / "rec.bin";
  ChildProcess host(ThroughShell(dir / "", "2>&1",
                                 {"--config", "site/site.json", "--interval", "0.02",
                                  "--record-out", records}),
                    ChildProcess::Output{true, {}});

  std::size_t published = 0;
  ASSERT_TRUE(ReadUntil(host,
                        "zkm-host: cannot write the record file " + records +
                            ": No space left on device (polling goes on; records are left out "
                            "of the file, which keeps whole records only, until it takes them "
                            "again: free room on its file system)",
                        published));
  EXPECT_EQ(fs::file_size(records), 2 * kRecordSize);
  // A few more left out, then room. A record is published before it is
  // appended: the last one seen may find room already.
  const std::size_t full_from = published;
  while (published < full_from + 3) ASSERT_TRUE(ReadUntil(host, kPublished, published));
  fs::remove(disk / "filler");
  const auto again = ReadUntil(host, "zkm-host: the record file " + records +
                                         " takes records again; ", published);
  ASSERT_TRUE(again);
  const std::size_t missed = std::stoul(again->substr(again->rfind("; ") + 2));
  EXPECT_EQ(again->substr(again->find(" records were")),
            " records were left out of it meanwhile");
  EXPECT_GE(missed, 3u);
  const std::size_t resumed_at = published;
  while (published < resumed_at + 2) ASSERT_TRUE(ReadUntil(host, kPublished, published));

  host.Signal(SIGTERM);
  std::size_t failures = 0;
  for (auto line = host.ReadLine(); line; line = host.ReadLine()) {
    if (StartsWith(*line, kPublished)) ++published;
    if (StartsWith(*line, "zkm-host: cannot write the record file")) ++failures;
  }
  ASSERT_EQ(host.Wait(), 0);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(fs::file_size(records), (published - missed) * kRecordSize);
  const HostResult decode = RunHost(dir, {"decode", records});
  EXPECT_EQ(decode.status, 0) << decode.err;
  EXPECT_TRUE(StartsWith(decode.out, records + ": " + std::to_string(published - missed) +
                                         " records of 1579 bytes"))
      << decode.out.substr(0, 200);
}

// The web configuration, given relative to where the runner was started, is
// read again by a reload after the runner changed into the site folder.
TEST(RelativePaths, AReloadReadsTheFilesTheStartRead) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  dir.Write("web/web.yml", "http_server_config:\n  http2: false\n");
  ChildProcess host(ThroughShell(dir / "", "",
                                 {"--config", "site/site.json", "--interval", "0.05", "--metrics",
                                  "127.0.0.1:0", "--web-config", "web/web.yml"}),
                    ChildProcess::Output{true, {}}, dir / "host.err");
  std::size_t published = 0;
  ASSERT_TRUE(ReadUntil(host, kPublished, published)) << ReadFile(dir / "host.err");

  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});
  host.Signal(SIGHUP);
  ASSERT_TRUE(ReadUntil(host, "zkm-host: web configuration " + dir / "web/web.yml" +
                                  " read again",
                        published))
      << ReadFile(dir / "host.err");
  ASSERT_TRUE(ReadUntil(host,
                        "zkm-host: site reloaded: 1 added, 0 removed, 0 changed, 1 unchanged, "
                        "0 left out",
                        published));
  ASSERT_TRUE(ReadUntil(host, "device 2: record 5156 published: data id 7002", published));
  host.Signal(SIGTERM);
  for (auto line = host.ReadLine(); line; line = host.ReadLine()) {
  }
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(ReadFile(dir / "host.err").find("reload failed"), std::string::npos)
      << ReadFile(dir / "host.err");
}

// Closed, standard output would be the first file the run opens: the run
// is refused before the plug-in's devices or any file of its own.
TEST(StandardOutput, ClosedAtStartIsRefused) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  ChildProcess host(ThroughShell(dir / "", ">&-",
                                 {"--config", "site/site.json", "--rounds", "1", "--history",
                                  "history.sqlite"}),
                    ChildProcess::Output{}, dir / "host.err");
  EXPECT_EQ(host.Wait(), 1);
  EXPECT_EQ(ReadFile(dir / "host.err"),
            "zkm-host: standard output is closed, nothing was set up: start zkm-host with "
            "standard output open (to a file, a pipe, the journal or /dev/null)\n");
  EXPECT_FALSE(fs::exists(dir / "history.sqlite"));
}

// Lines lost to a full device are said once on standard error; the records
// still reach the record file and the history.
TEST(StandardOutput, AFullDeviceIsSaidOnceAndPollingGoesOn) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  ChildProcess host({KELVOR_RUNNER_PATH, "--plugin", KELVOR_PLUGIN_PATH, "--config",
                     dir / "site/site.json", "--rounds", "5", "--interval", "0", "--history",
                     dir / "history.sqlite", "--record-out", dir / "rec.bin"},
                    ChildProcess::Output{false, "/dev/full"}, dir / "host.err");
  EXPECT_EQ(host.Wait(), 0);
  const std::string err = ReadFile(dir / "host.err");
  EXPECT_EQ(Occurrences(err, "zkm-host: cannot write standard output (/dev/full): No space left "
                             "on device; polling goes on"),
            1u)
      << err;
  // Every record published reached both. A call that published nothing, as
  // one may on a loaded machine, tells the device down on standard error;
  // without one, all five rounds published.
  const std::int64_t entries = HistoryEntries(dir / "history.sqlite");
  if (err.find(" is down: ") == std::string::npos) {
    EXPECT_EQ(entries, 5);
  } else {
    EXPECT_GE(entries, 1) << err;
  }
  EXPECT_EQ(fs::file_size(dir / "rec.bin"), static_cast<std::uintmax_t>(entries) * kRecordSize);
}

}  // namespace
