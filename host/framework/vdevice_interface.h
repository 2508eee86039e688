// The host's interface to every virtual device it drives.
//
// Slot order is part of the binary contract with plug-ins built elsewhere:
// never reorder, insert or remove a virtual operation here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "zkm_api.h"

class ZKM_HOST_API VDeviceInterface {
 public:
  // Answers a query for one value of the device. The default has no data.
  virtual double Get_Value(unsigned int id, const std::string& name) const {
    (void)id;
    (void)name;
    throw std::out_of_range("数据未就绪");
  }
  // Restores a record the host cached earlier; 1 when taken, 0 when refused.
  virtual int LoadFromCache(const std::string& text) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()));
  }
  virtual int LoadFromCache(const unsigned char* bytes, int length) {
    (void)bytes;
    (void)length;
    return 0;
  }
  virtual std::uint32_t DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  // Control codes from the host: `in` holds in_length payload bytes, `out` has
  // room for out_length bytes and out_written reports how many were written.
  virtual int DeviceIoControl(int code, const void* in, int in_length, void* out,
                              int out_length, int& out_written) = 0;
  // Called once per complete record.
  virtual void RoundDone() {}
  virtual bool UseControllerDb() { return use_controller_db_; }
  virtual ~VDeviceInterface();

  std::uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};
