// Devices and helpers shared by the device tests: a device type that fills
// its JSON data the way a real device type would, a type that keeps every
// default of the template, a round completion with its output, and the
// console a host sees from its hooks.
#pragma once

#include <functional>
#include <string>

#include <json/value.h>

#include "device/kelvor_3.h"
#include "support/recording_controller.h"
#include "support/stdout_capture.h"

// kelvor_3 never fills json_data_; this type does, from `values`, so the
// evaluations of modes 1 and 5 get real input.
class JsonFedDevice : public kelvor_3 {
 public:
  Json::Value values;  // copied into json_data_ by every GenJsonData
  int gen_calls = 0;
  std::function<void()> on_gen;  // runs inside GenJsonData, after the copy

  void GenJsonData() override {
    ++gen_calls;
    json_data_ = values;
    if (on_gen) on_gen();
  }
};

// The template with nothing overridden that it provides a default for.
class TemplateOnlyDevice
    : public UniDataDevice<kelvor_3_Data_t, ZKMSocketDevice, kKelvor3DataId> {
 public:
  int process_data(int, unsigned char*, int) override { return 1; }
};

// Runs one round completion and returns what it printed.
template <typename D>
std::string CompleteRound(D& device) {
  kelvor::testing::OutputCapture out;
  device.RoundDone();
  return out.Take();
}

// What std::cout was sent while it lives, readable by `host` at every call,
// so a test sees what the device had printed when a hook ran.
class ConsoleTap {
 public:
  explicit ConsoleTap(RecordingController& host) : host_(host) {
    host_.console = &capture_.stream();
  }
  ~ConsoleTap() { host_.console = nullptr; }
  ConsoleTap(const ConsoleTap&) = delete;
  ConsoleTap& operator=(const ConsoleTap&) = delete;
  std::string text() const { return capture_.text(); }

 private:
  RecordingController& host_;
  kelvor::testing::CoutCapture capture_;
};
