// The host's controller: what a device's host operations end up doing.
//
// Every host operation a device calls (publication, history, alarm checks,
// control codes, settings) is handed to the controller the device received in
// Init. The defaults are harmless: they drop what they are given and report
// success where a result is expected. A runner overrides them to print and
// store; a test overrides them to record calls and choose results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <json/value.h>

#include "zkm_api.h"

class ZKMVDevice;
struct rule_value;

class ZKM_HOST_API ZKMController {
 public:
  virtual ~ZKMController();

  virtual void OnInit(ZKMVDevice& device, unsigned int number, const Json::Value& config);
  // Result returned by the device's host InitSetting.
  virtual int OnInitSetting(ZKMVDevice& device, const Json::Value& config);
  virtual void OnSendSP(ZKMVDevice& device, int data_id, const unsigned char* data,
                        unsigned int length, bool force);
  virtual void OnReset(ZKMVDevice& device);
  virtual void OnCheckThreshold(ZKMVDevice& device, const std::string& signal_id,
                                const std::string& signal_name, float& value, int kind);
  virtual void OnCheckThresholdBool(ZKMVDevice& device, int level, const std::string& signal_name,
                                    const std::string& alarm_id, const std::string& value_text,
                                    const std::string& description, bool active,
                                    std::uint16_t kind);
  virtual void OnCheckAOReport(ZKMVDevice& device, const std::string& signal_id, float value);
  // Result of the batch threshold check; false by default (nothing changed).
  virtual bool OnDoBatchCheckThreshold(ZKMVDevice& device, std::vector<rule_value>& rules);
  virtual void OnSaveDeviceHistory(ZKMVDevice& device, const unsigned char* data,
                                   unsigned int length);
  // Result of a control code; 0 by default.
  virtual int OnDeviceIoControl(ZKMVDevice& device, int code, const void* in, int in_length,
                                void* out, int out_length, int& out_written);
  // Bytes sent on the host's socket of the device; the count by default.
  virtual int OnSendSocketData(ZKMVDevice& device, int socket_id, const unsigned char* data,
                               unsigned int length);
};
