// The runner's output: its own lines and the plug-in's, on standard output
// and standard error, written by a thread of their own so that nobody who
// reads them slowly, or not at all, can hold up polling or a stop.
//
// Lines wait in one bounded queue, in the order they were completed. When
// the queue is full a line is dropped and counted, never waited for. The
// writer waits for room in the output with poll() and writes no more than
// a pipe takes at once, so it can always be told to give up. A regular file
// always has room, and is written without asking.
//
// The plug-in writes to std::cout in pieces ("rvSize is ", the number, the
// line end). While std::cout is captured, each thread's pieces are gathered
// until the line ends and then queued whole, so lines of two devices never
// cut into each other, and no device waits for another's round. A line
// written by a thread that is inside a device's call (DeviceLines) begins
// with the device it came from.
//
// Every line has a level. Lines below Options::level are not written. When
// a stream is the journal's (systemd says so in JOURNAL_STREAM), each line
// written to it begins with its syslog priority ("<4>"), which journald
// takes as the entry's priority and strips; elsewhere lines go as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "console/log_level.h"

namespace kelvor::console {

class Console {
 public:
  struct Options {
    int out_fd = 1;
    int err_fd = 2;
    std::size_t queue_lines = 8192;
    // Called once, on the writer thread, when standard output or standard
    // error went away (the reader closed the pipe): the run should stop.
    // The console can still write to the stream that is left.
    std::function<void(Console&)> output_gone;
    // Called once for each stream, on the writer thread, the first time a
    // write to it fails otherwise (a full disk or device, an I/O error),
    // with the errno: its lines are lost, and the run goes on. The writer
    // keeps trying with the lines that come after.
    std::function<void(Console&, bool err, int error)> write_failed;
    // The least level written; the lines below it are left out (and not
    // counted as dropped).
    LogLevel level = LogLevel::kInfo;
  };

  Console();
  explicit Console(Options options);
  ~Console();  // Finish with a short grace
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // A line, or lines joined by line ends, without the last line end.
  void Out(LogLevel level, const std::string& line);  // standard output
  void Err(LogLevel level, const std::string& line);  // standard error

  // Sends what anything in the process writes to std::cout and std::cerr
  // through the queue, line by line, until Finish: at level info from
  // std::cout, warning from std::cerr.
  void CaptureStandardStreams();

  // Lines dropped because the queue was full (or left when Finish gave up).
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Gives the queued lines up to `grace` to be written, then stops the
  // writer whatever is left; std::cout writes directly again. Idempotent.
  void Finish(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  struct Line {
    bool err;
    std::string text;  // with its line end
  };
  class LineBuffer;

  void Push(bool err, LogLevel level, std::string text);
  void WriterLoop();
  // Writes `text` unless the writer is told to give up or the output went
  // away; returns how much of it was written.
  std::size_t WriteAll(bool err, const std::string& text);
  bool GiveUp(bool err);
  void TellWriteFailures(bool (&told)[2]);

  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Line> queue_;
  bool finishing_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> gone_[2] = {false, false};  // standard output, standard error
  bool journal_[2] = {false, false};  // the stream is the journal's
  bool regular_file_[2] = {false, false};  // the stream is a file: writes never wait for room
  int write_error_[2] = {0, 0};  // the first failed write's errno; the writer thread's
  std::unique_ptr<LineBuffer> capture_out_;
  std::unique_ptr<LineBuffer> capture_err_;
  std::streambuf* previous_cout_ = nullptr;
  std::streambuf* previous_cerr_ = nullptr;
  std::thread writer_;
  bool finished_ = false;
};

// While one exists, the lines its thread writes to std::cout or std::cerr
// (the plug-in's own, while it is inside a call of the device) begin with
// "device N: ". Set around every call into a device; they nest.
class DeviceLines {
 public:
  explicit DeviceLines(unsigned int number);
  ~DeviceLines();
  DeviceLines(const DeviceLines&) = delete;
  DeviceLines& operator=(const DeviceLines&) = delete;

 private:
  std::string previous_;
};

// Whether `fd` is the stream systemd connected to the journal: the device
// and inode that JOURNAL_STREAM names.
bool IsJournalStream(int fd);

// `text` (lines, each with its line end) for `fd`, written around the
// console: when `fd` is the journal's stream, each line begun with its
// priority ("<3>"); elsewhere as it is.
std::string ForStream(LogLevel level, int fd, const std::string& text);

}  // namespace kelvor::console
