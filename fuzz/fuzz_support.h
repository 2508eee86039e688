// What the fuzz targets share: a check that turns a broken expectation about
// the device into a libFuzzer finding, a quiet std::cout, and a controller
// that counts what the device hands to its host.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/null_buffer.h"
#include "zkm_controller.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, what);
  std::abort();  // libFuzzer reports the input that got here
}

// A broken expectation about the device is a finding, like a crash.
#define FUZZ_EXPECT(cond) ((cond) ? (void)0 : ::fuzz::Fail(#cond, __FILE__, __LINE__))

// The device prints diagnostic lines on every round and settings read; at
// thousands of inputs a second they would only slow the fuzzer down.
using kelvor::common::QuietCout;

// Counts publications and history saves, keeps the last record published,
// and answers control codes with a result the device cannot make up itself.
class CountingController : public ZKMController {
 public:
  static constexpr int kHostResult = 4242;

  void OnSendSP(ZKMVDevice&, int data_id, const unsigned char* data, unsigned int length,
                bool) override {
    ++published;
    last_data_id = data_id;
    last_record.assign(data, data + length);
  }
  void OnSaveDeviceHistory(ZKMVDevice&, const unsigned char*, unsigned int) override {
    ++history_saves;
  }
  int OnDeviceIoControl(ZKMVDevice&, int, const void*, int, void*, int, int&) override {
    ++io_controls;
    return kHostResult;
  }

  int published = 0;
  int last_data_id = 0;
  std::vector<unsigned char> last_record;
  int history_saves = 0;
  int io_controls = 0;
};

}  // namespace fuzz
