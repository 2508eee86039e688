// What the tests of the tools share: a scratch folder that goes with the
// test and whole-file reads (scratch_dir.h), and kelvor-sim as a process of
// the test's own.
// Tests that include this define KELVOR_SIM_PATH.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace kelvor::testing {

inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// kelvor-sim on a free loopback port; it says where it listens once it
// does, so there is no waiting by time.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(std::vector<std::string> extra = {})
      : process_(Args(std::move(extra)), ChildProcess::Output{true, {}}) {
    const auto first = process_.ReadLine();
    if (!first || !StartsWith(*first, "kelvor-sim listening on 127.0.0.1:")) {
      throw std::runtime_error("kelvor-sim did not start: " + first.value_or("(no output)"));
    }
    port_ = std::stoi(first->substr(first->rfind(':') + 1));
  }
  int port() const { return port_; }
  ChildProcess& process() { return process_; }

 private:
  static std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args{KELVOR_SIM_PATH, "--port", "0", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ChildProcess process_;
  int port_ = 0;
};

// A run of zkm-host to its end: its exit status and what it wrote.
struct HostResult {
  int status;
  std::string out;
  std::string err;
};

// `program` with `args` to its end, its output in files NAME.out and
// NAME.err of `dir`.
inline HostResult RunProgram(const std::string& program, const ScratchDir& dir,
                             std::vector<std::string> args, const std::string& name) {
  args.insert(args.begin(), program);
  HostResult r;
  {
    ChildProcess child(args, ChildProcess::Output{false, dir / (name + ".out")},
                       dir / (name + ".err"));
    r.status = child.Wait();
  }
  r.out = ReadFile(dir / (name + ".out"));
  r.err = ReadFile(dir / (name + ".err"));
  return r;
}

// zkm-host with `args`, its output in files of `dir`.
inline HostResult RunHost(const ScratchDir& dir, std::vector<std::string> args) {
  return RunProgram(KELVOR_RUNNER_PATH, dir, std::move(args), "host");
}

// The lines of `text`, without their ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kelvor::testing
