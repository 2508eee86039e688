// Devices and helpers shared by the device tests: a device type that fills
// its JSON data the way a real device type would, a type that keeps every
// default of the template, and a host wired to a recording controller.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/value.h>

#include "kelvor_3.h"
#include "recording_controller.h"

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

// A device of type D initialised against a recording controller with data id
// 7001 (deliberately not 5156), the calls of Init already forgotten.
template <typename D>
struct Wired {
  std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
  std::unique_ptr<D> owner = std::make_unique<D>();
  D& device = *owner;

  Wired() {
    Json::Value config;
    config["data_id"] = 7001;
    device.Init(host, /*number=*/1, config);
    host->clear();
  }
};

// Runs one round completion and returns what it printed.
template <typename D>
std::string CompleteRound(D& device) {
  testing::internal::CaptureStdout();
  try {
    device.RoundDone();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Sends std::cout into a string for its lifetime and lets `host` read it at
// every call, so a test sees what the device had printed when a hook ran.
class ConsoleTap {
 public:
  explicit ConsoleTap(RecordingController& host)
      : host_(host), previous_(std::cout.rdbuf(text_.rdbuf())) {
    host_.console = &text_;
  }
  ~ConsoleTap() {
    host_.console = nullptr;
    std::cout.rdbuf(previous_);
  }
  ConsoleTap(const ConsoleTap&) = delete;
  ConsoleTap& operator=(const ConsoleTap&) = delete;
  std::string text() const { return text_.str(); }

 private:
  RecordingController& host_;
  std::ostringstream text_;
  std::streambuf* previous_;
};

// Whether another thread finds `m` locked right now. Must not be asked from
// the thread that may hold it through try_lock, which is undefined there.
inline bool LockedElsewhere(std::mutex& m) {
  bool got = false;
  std::thread probe([&] {
    if (m.try_lock()) {
      got = true;
      m.unlock();
    }
  });
  probe.join();
  return !got;
}
