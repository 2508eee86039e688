// A program the tests start as a separate process and own: it is stopped
// by its process id when the owner goes, whatever happened in between.
// Plain C++ and POSIX, no GoogleTest (library kelvor_child_process), so a
// benchmark can start its programs the same way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::testing {

class ChildProcess {
 public:
  // Where the child's standard output goes: a pipe the test reads with
  // ReadLine, or a file.
  struct Output {
    bool pipe = false;
    std::string file;  // used when pipe is false; empty: inherited
  };

  // Starts argv[0] (a path) with these arguments. stderr goes to
  // `stderr_file`, or is inherited when empty.
  ChildProcess(const std::vector<std::string>& argv, Output out,
               const std::string& stderr_file = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of the output pipe, without its line end. Blocks until it
  // comes; nullopt when the pipe closes or `guard` passes (the child hangs).
  std::optional<std::string> ReadLine(std::chrono::seconds guard = std::chrono::seconds(60));
  // Closes our end of the output pipe; the child's writes then fail.
  void ClosePipe();
  void Signal(int signal_number) const;
  // Waits for the child to end: its exit status, or 128 + the signal that
  // ended it. A child still running after `guard` is killed and -1 returned.
  int Wait(std::chrono::seconds guard = std::chrono::seconds(120));

  // The CPU time the child used, in seconds; known once Wait returned its
  // exit status (zero before, or when it was killed for hanging).
  struct CpuTime {
    double user = 0;
    double system = 0;
  };
  CpuTime cpu() const { return cpu_; }

 private:
  pid_t pid_ = -1;
  int pipe_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  CpuTime cpu_;
};

}  // namespace kelvor::testing
