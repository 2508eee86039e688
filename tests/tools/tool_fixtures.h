// What the tests of the tools share: a scratch folder that goes with the
// test, whole-file reads, and kelvor-sim as a process of the test's own.
// Tests that include this define KELVOR_SIM_PATH.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "child_process.h"

namespace kelvor::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zkm-host-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }
  void Write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

}  // namespace kelvor::testing
