// The kelvor_3 device: four equipment units read over Modbus TCP into one
// 1579-byte record, published under data id 5156.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <modbus.h>

#include "device/uni_data_device.h"
#include "record/kelvor_3_data.h"
#include "zkm_socket_device.h"

// Data older than this many seconds is stale: value queries say so, and a
// held polling flag is given up.
inline constexpr std::int64_t kStaleSeconds = 61;

class kelvor_3 : public UniDataDevice<kelvor_3_Data_t, ZKMSocketDevice, kKelvor3DataId> {
 public:
  kelvor_3();
  ~kelvor_3() override;

  // Never answers with a value: the device's values leave it as the whole
  // record. Throws std::out_of_range saying why.
  double Get_Value(unsigned int id, const std::string& name) const override;
  // 310 and 320 carry a JSON payload, which has to parse (320 also holds
  // polling back); any other code gets the 4-byte control status. The host
  // decides the rest; -1 for a payload that does not parse.
  int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_length,
                      int& out_written) override;
  // Hands everything to the host's initialisation and reports success: this
  // device does not use the host's socket, so the host's result is not its
  // concern.
  int Init(std::weak_ptr<ZKMController> controller, unsigned int number,
           const Json::Value& config) override;
  int process_data(int socket_id, unsigned char* data, int length) override;
  // One polling round: connect, read the register map, close, complete.
  // Returns 0 on every path; failures are silent.
  int RefreshStatus() override;
  void RunCheckThreshold() override;

  modbus_t* modbus_ctx_ = nullptr;
  int control_status_ = -1;

 private:
  // Whole seconds since the last completed round; a time not yet set counts
  // as long ago.
  std::int64_t SecondsSinceLastRound() const;
  void ReleaseContext();
  // Says once per device that a round could not get a descriptor that the
  // Modbus library can wait on.
  void ReportDescriptorOutOfRange(int descriptor);

  bool descriptor_reported_ = false;
};
