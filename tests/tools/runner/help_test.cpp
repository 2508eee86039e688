// What zkm-host and kelvor-sim say of themselves: --version with the source
// revision and the libraries they run with, --help of every command, and the
// closing sections of zkm-host --help, which the manual page is made from.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tool_fixtures.h"

namespace kelvor::testing {
namespace {

// kelvor-sim with `args` to its end, as RunHost runs zkm-host.
HostResult RunSim(const ScratchDir& dir, std::vector<std::string> args) {
  return RunProgram(KELVOR_SIM_PATH, dir, std::move(args), "sim");
}

// The version of the top entry of the package changelog.
std::string ChangelogVersion() {
  const std::string changelog = ReadFile(std::string(KELVOR_SOURCE_DIR) + "/packaging/changelog");
  const auto open = changelog.find('(');
  const auto close = changelog.find(')');
  if (open == std::string::npos || close < open) return "(no version in packaging/changelog)";
  return changelog.substr(open + 1, close - open - 1);
}

// Whether `git rev-parse` works in the source tree: the build then knows its
// revision.
bool SourceIsAGitCheckout(const ScratchDir& dir) {
  ChildProcess git({"/usr/bin/env", "git", "-C", KELVOR_SOURCE_DIR, "rev-parse", "HEAD"},
                   ChildProcess::Output{false, dir / "git.out"}, dir / "git.err");
  return git.Wait() == 0;
}

TEST(ToolVersion, NamesTheRevisionAndTheLibrariesAsLoaded) {
  ScratchDir dir;
  const std::string modbus = std::to_string(libmodbus_version_major) + "." +
                             std::to_string(libmodbus_version_minor) + "." +
                             std::to_string(libmodbus_version_micro);
  const HostResult host = RunHost(dir, {"--version"});
  EXPECT_EQ(host.status, 0) << host.err;
  const std::vector<std::string> host_lines = Lines(host.out);
  ASSERT_EQ(host_lines.size(), 3u) << host.out;
  EXPECT_EQ(host_lines[0], "zkm-host " + ChangelogVersion());
  const std::regex revision("revision [0-9A-Za-z._+-]+");
  EXPECT_TRUE(std::regex_match(host_lines[1], revision)) << host_lines[1];
  if (SourceIsAGitCheckout(dir)) {
    EXPECT_NE(host_lines[1], "revision unknown");
  }
  const std::string libraries = "running with libmodbus " + modbus + ", SQLite ";
  EXPECT_TRUE(StartsWith(host_lines[2], libraries)) << host_lines[2];
  EXPECT_TRUE(
      std::regex_match(host_lines[2].substr(std::min(libraries.size(), host_lines[2].size())),
                       std::regex("3\\.[0-9.]+, OpenSSL [0-9][0-9a-z.]+")))
      << host_lines[2];

  // The simulator links libmodbus alone, and says so.
  const HostResult sim = RunSim(dir, {"--version"});
  EXPECT_EQ(sim.status, 0) << sim.err;
  EXPECT_EQ(sim.out, "kelvor-sim " + ChangelogVersion() + "\n" + host_lines[1] +
                         "\nrunning with libmodbus " + modbus + "\n");
}

// Every command's --help (and -h), wherever it stands: its own usage on
// standard output, nothing on standard error, status 0, the rest of the line
// left unread.
TEST(ToolHelp, EveryCommandTakesHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;  // how the output starts
  };
  const std::vector<Case> cases = {
      {{"--help"}, "Usage: zkm-host [--plugin PATH] --config FILE [OPTION]...\n"},
      {{"--rounds", "2", "-h", "--no-such-option"}, "Usage: zkm-host [--plugin PATH]"},
      {{"decode", "--help"}, "Usage: zkm-host decode FILE [--json] [--names NAMES]\n"},
      {{"decode", "records.bin", "-h"}, "Usage: zkm-host decode FILE [--json] [--names NAMES]\n"},
      {{"check", "--help"}, "Usage: zkm-host check [OPTION]... ADDRESS[:PORT]\n"},
      {{"check", "--ip", "10.0.0.1", "--help"}, "Usage: zkm-host check "},
      {{"history", "--help"}, "Usage: zkm-host history FILE [OPTION]...\n"},
      {{"history", "import", "--help"}, "Usage: zkm-host history FILE [OPTION]...\n"},
      {{"hash-password", "--help"}, "Usage: zkm-host hash-password [--cost N]\n"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const HostResult r = RunHost(dir, c.args);
    const std::string shown = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0];
    EXPECT_EQ(r.status, 0) << shown << ": " << r.err;
    EXPECT_EQ(r.err, "") << shown;
    EXPECT_EQ(r.out.compare(0, c.usage.size(), c.usage), 0) << shown << ":\n" << r.out;
  }
  for (const char* help : {"--help", "-h"}) {
    const HostResult sim = RunSim(dir, {help});
    EXPECT_EQ(sim.status, 0) << sim.err;
    EXPECT_TRUE(StartsWith(sim.out, "Usage: kelvor-sim [OPTION]...\n")) << sim.out;
    EXPECT_NE(sim.out.find("  --version "), std::string::npos) << sim.out;
  }
}

// The help ends with its sections, in this order, nothing after them (the
// manual page takes everything from the first heading on as its sections),
// each line within 79 columns.
TEST(ToolHelp, EndsWithSignalsFilesMetricsExitStatusAndSeeAlso) {
  ScratchDir dir;
  const HostResult r = RunHost(dir, {"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> wanted = {
      "\nSignals:\n  SIGHUP ",
      "\n  SIGINT, SIGTERM ",
      "\nFiles:\n  /etc/kelvor_3/NAME/site.json\n",
      "\n  SITE/ini/ ",
      "\n  /var/lib/kelvor_3/NAME/history.sqlite\n",
      "\nMetrics (with --metrics ADDR:PORT):\n  /metrics ",
      "\n  /-/healthy ",
      "\n  /-/ready ",
      "\nExit status:\n  0 ",
      "\n  1 ",
      "\n  2 ",
      "\n  78 ",
      "\n  130 ",
      "\nSee also:\n  kelvor-sim(1), systemd.service(5)\n"
      "  /usr/share/doc/kelvor3-tools/README.service\n",
  };
  std::size_t at = 0;
  for (const std::string& w : wanted) {
    const std::size_t found = r.out.find(w, at);
    ASSERT_NE(found, std::string::npos) << "no '" << w << "' after offset " << at << ":\n" << r.out;
    at = found + w.size();
  }
  EXPECT_EQ(at, r.out.size()) << r.out.substr(at);
  for (const std::string& line : Lines(r.out.substr(r.out.find("\nSignals:\n")))) {
    EXPECT_LE(line.size(), 79u) << line;
  }
}

}  // namespace
}  // namespace kelvor::testing
