// The runner keeps the descriptors that the devices' Modbus library can wait
// on (below FD_SETSIZE) for the devices: its own files and descriptors live
// above them, and none of them is passed on to a program it might start.
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/open_descriptors.h"
#include "support/site_file.h"
#include "tools/tool_fixtures.h"

namespace {

namespace fs = std::filesystem;
using kelvor::testing::ChildProcess;
using kelvor::testing::OpenDescriptor;
using kelvor::testing::OpenDescriptors;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;

TEST(RunnerDescriptors, OwnFilesLiveAboveTheSelectRangeAndAreCloseOnExec) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= FD_SETSIZE + 16) {
    GTEST_SKIP() << "the hard descriptor limit (" << limit.rlim_max
                 << ") leaves no room above " << FD_SETSIZE;
  }
  // What this test's own process passes on to its children is not the
  // runner's doing.
  std::set<int> inherited;
  for (const OpenDescriptor& d : OpenDescriptors()) {
    if (!d.close_on_exec) inherited.insert(d.fd);
  }
  ScratchDir dir;
  SimulatorProcess sim;
  dir.Write("site/site.json", kelvor::testing::SiteJson({{1, 7001, sim.port()}}));
  ChildProcess host({KELVOR_RUNNER_PATH, "--plugin", KELVOR_PLUGIN_PATH, "--config",
                     dir / "site/site.json", "--interval", "0.05", "--history",
                     dir / "history.sqlite", "--record-out", dir / "records.bin"},
                    ChildProcess::Output{true, {}}, dir / "host.err");
  for (int published = 0; published < 2;) {
    const auto line = host.ReadLine();
    ASSERT_TRUE(line.has_value()) << ReadFile(dir / "host.err");
    if (line->find("record 5156 published") != std::string::npos) ++published;
  }

  const std::vector<OpenDescriptor> open = OpenDescriptors(std::to_string(host.pid()));
  std::set<std::string> files;
  for (const OpenDescriptor& d : open) {
    if (inherited.count(d.fd) != 0) continue;  // what it was given
    SCOPED_TRACE(std::to_string(d.fd) + " -> " + d.target);
    EXPECT_TRUE(d.close_on_exec);
    // A device's connection (a socket) belongs below the limit; everything
    // else is the runner's own.
    if (d.target.rfind("socket:", 0) != 0) {
      EXPECT_GE(d.fd, FD_SETSIZE);
    }
    files.insert(fs::path(d.target).filename().string());
  }
  // The history's database and its journal, and the record file.
  for (const char* name : {"history.sqlite", "history.sqlite-wal", "records.bin"}) {
    EXPECT_EQ(files.count(name), 1u) << name << " is not open while polling";
  }

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << ReadFile(dir / "host.err");
}

}  // namespace
