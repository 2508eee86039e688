// A restart through zkm-host's own processes: each run restores the
// device's last history entry, and the copy the device saves of it is
// marked in the history with the entry it came from, whether the equipment
// answers after it or not.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/site_file.h"
#include "tools/tool_fixtures.h"

namespace {

using kelvor::testing::ChildProcess;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::HostResult;
using kelvor::testing::RunHost;
using kelvor::testing::StartsWith;
using kelvor::testing::WriteSite;

// The entries `zkm-host history` lists: each line after the heading, up to
// the count (the first line whose number is not right-aligned), and the
// count line.
std::vector<std::string> Listed(const std::string& out, std::string& count) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && StartsWith(line, " ")) lines.push_back(line);
  count = line;
  return lines;
}

// What follows the saved-at column: "" or "restored from entry N".
std::string Mark(const std::string& line) {
  const std::size_t at = line.find("  restored from entry ");
  return at == std::string::npos ? "" : line.substr(at + 2);
}

TEST(HistoryRestore, EachRestartsCopyIsMarkedWithTheEntryItCameFrom) {
  ScratchDir dir;
  SimulatorProcess sim({"--vary"});
  SimulatorProcess dead({"--refuse"});  // the port stays reserved, nothing listens
  WriteSite(dir, {{1, 7001, sim.port()}});
  const std::string history = dir / "history.sqlite";
  // Runs zkm-host: the records its rounds published, restores apart.
  const auto run = [&](const std::string& rounds, std::vector<std::string> more) {
    std::vector<std::string> args{"--plugin", KELVOR_PLUGIN_PATH, "--config",
                                  dir / "site/site.json", "--rounds", rounds, "--interval", "0",
                                  "--history", history};
    args.insert(args.end(), more.begin(), more.end());
    const HostResult r = RunHost(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t polled = 0;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      polled += StartsWith(line, "device 1: record 5156 published") &&
                line.find("restored") == std::string::npos;
    }
    return polled;
  };
  // A call may publish nothing on a loaded machine: the polling runs take
  // more rounds than they need, and the entries expected follow from what
  // they published. Normally: 1 and 2 polled, 3 restores 2, 4 and 5 polled.
  const std::size_t first = run("2", {});
  ASSERT_GE(first, 1u) << "the first run published nothing";
  const std::size_t second = run("2", {});
  ASSERT_GE(second, 1u) << "the second run polled nothing";
  // Equipment that no longer answers: only the restore of the last entry (6
  // restores 5) is saved.
  EXPECT_EQ(run("1", {"--ip", "127.0.0.1", "--port", std::to_string(dead.port())}), 0u);

  std::vector<std::string> marks(first, "");
  marks.push_back("restored from entry " + std::to_string(first));
  marks.resize(marks.size() + second, "");
  marks.push_back("restored from entry " + std::to_string(marks.size()));

  const HostResult all = RunHost(dir, {"history", history});
  ASSERT_EQ(all.status, 0) << all.err;
  std::string count;
  const auto lines = Listed(all.out, count);
  ASSERT_EQ(lines.size(), marks.size()) << all.out;
  std::vector<std::string> unmarked;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(std::stoll(lines[i]), static_cast<long long>(i + 1)) << lines[i];
    EXPECT_EQ(Mark(lines[i]), marks[i]) << lines[i];
    if (marks[i].empty()) unmarked.push_back(lines[i]);
  }
  EXPECT_EQ(count, std::to_string(marks.size()) + " entries");

  const HostResult polled = RunHost(dir, {"history", history, "--no-restored"});
  ASSERT_EQ(polled.status, 0) << polled.err;
  EXPECT_EQ(Listed(polled.out, count), unmarked) << polled.out;
  EXPECT_EQ(count, std::to_string(unmarked.size()) + " entries; 2 restores left out");
}

}  // namespace
