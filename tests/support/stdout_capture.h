// What the code under test prints, captured for a check or kept off the
// test's own output. Header only, like scratch_dir.h.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

namespace kelvor::testing {

// std::cout writes into `to` for the object's lifetime: a buffer that looks
// at each line as it is written, or a sink.
class CoutRedirect {
 public:
  explicit CoutRedirect(std::streambuf* to) : previous_(std::cout.rdbuf(to)) {}
  ~CoutRedirect() { std::cout.rdbuf(previous_); }
  CoutRedirect(const CoutRedirect&) = delete;
  CoutRedirect& operator=(const CoutRedirect&) = delete;

 private:
  std::streambuf* previous_;
};

// std::cout into a string for the object's lifetime; the text so far can be
// read at any moment, from inside a host hook too.
class CoutCapture {
 public:
  CoutCapture() = default;
  const std::ostringstream& stream() const { return text_; }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  CoutRedirect redirect_{text_.rdbuf()};
};

// The whole process's standard output or error (the descriptor, so printf
// and the libraries' writes too), through GoogleTest's capture, from
// construction to Take(). Without Take() the text is dropped when the
// object goes, also when an assertion or exception leaves the test early,
// so the next capture can start.
class OutputCapture {
 public:
  enum Stream { kStdout, kStderr };

  explicit OutputCapture(Stream stream = kStdout) : stream_(stream) {
    if (stream_ == kStdout) {
      ::testing::internal::CaptureStdout();
    } else {
      ::testing::internal::CaptureStderr();
    }
  }
  ~OutputCapture() { Take(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Ends the capture: what was written since it began (empty once taken).
  std::string Take() {
    if (taken_) return {};
    taken_ = true;
    return stream_ == kStdout ? ::testing::internal::GetCapturedStdout()
                              : ::testing::internal::GetCapturedStderr();
  }

 private:
  Stream stream_;
  bool taken_ = false;
};

}  // namespace kelvor::testing
