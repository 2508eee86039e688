// Small helpers shared by the device tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "kelvor_3.h"
#include "recording_controller.h"
#include "device_clock.h"

// A device wired to a recording controller, as a host would set it up.
struct DeviceUnderTest {
  std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
  std::unique_ptr<kelvor_3> device = std::make_unique<kelvor_3>();

  // Init with a configuration of data id, address and port.
  explicit DeviceUnderTest(std::uint32_t data_id = 7001, const std::string& ip = "",
                           int port = 0);
};

// Parses JSON text; fails the test on a syntax error.
Json::Value ParseJson(const std::string& text);

// A fixed local time and epoch that tests run the device clock from.
kelvor::ManualClock FixedClock();

// Runs the test body in a fresh temporary directory as working directory and
// removes it afterwards.
class TempWorkDir {
 public:
  TempWorkDir();
  ~TempWorkDir();
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `relative` (creating parent folders).
  void Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
  std::string previous_;
};
