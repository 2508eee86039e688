// A stream buffer that takes everything and keeps nothing, and std::cout
// sent to one for a scope: for the device's diagnostic lines where a tool,
// a benchmark or a fuzz target has no use for them. Header only, so code
// that does not link the tools' library (the fuzz targets) can use it.
#pragma once

#include <iostream>
#include <streambuf>

namespace kelvor::common {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class QuietCout {
 public:
  QuietCout() : previous_(std::cout.rdbuf(&null_)) {}
  ~QuietCout() { std::cout.rdbuf(previous_); }
  QuietCout(const QuietCout&) = delete;
  QuietCout& operator=(const QuietCout&) = delete;

 private:
  NullBuffer null_;
  std::streambuf* previous_;
};

}  // namespace kelvor::common
