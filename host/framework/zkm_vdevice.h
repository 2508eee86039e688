// The host's base of every device: settings, publication, alarm checks and
// history, each handed to the controller the device was initialised with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "vdevice_interface.h"
#include "zkm_api.h"

class ZKMController;

// One rule result the host's own checks queued for the batch threshold check.
struct ZKM_HOST_API rule_value {
  std::int32_t rule_id = 0;
  std::string signal_id;
  std::string signal_name;
  std::int32_t level = 0;
  std::int32_t state = 0;
  std::string value_text;
  std::string description;
  std::int32_t flags = 0;
};

class ZKM_HOST_API ZKMVDevice : public VDeviceInterface {
 public:
  // Analog change report settings of one signal. A new map entry is all zero.
  struct BAOSetting {
    bool delta_enabled = false;
    float delta = 0;
    bool percent_enabled = false;
    float percent = 0;
    bool interval_enabled = false;
    float interval_minutes = 0;
    std::uint32_t last_report_time = 0;  // seconds since the epoch
    float last_report_value = 0;
  };

  ZKMVDevice();
  ~ZKMVDevice() override;

  int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_length,
                      int& out_written) override;

  virtual void Reset();
  virtual int InitV(ZKMVDevice* parent, unsigned int number, const Json::Value& config);
  // Keeps the controller and fills data_id_ from the configuration key
  // "data_id" (a number, or a text holding one). Returns 1 when the key was
  // usable, 0 otherwise.
  virtual int Init(std::weak_ptr<ZKMController> controller, unsigned int number,
                   const Json::Value& config);
  // The host's part of reading settings; returns what the controller decides.
  virtual int InitSetting(const Json::Value& config);
  virtual bool IsSupportDevice(const std::string& type) const;
  virtual std::shared_ptr<ZKMVDevice> GetChildVDevice(unsigned int number) {
    (void)number;
    return {};
  }
  virtual std::vector<std::shared_ptr<ZKMVDevice>> GetAllChildVDevices() { return {}; }
  // Publishes a record under a data id.
  virtual int SendSP(int data_id, const unsigned char* data, unsigned int length, bool force);
  virtual int SendDelayData(int delay);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual double Get_SP_Value(unsigned int id, const std::string& name);

  // Host operations a device calls; each reaches the controller.
  int CheckThreshold(const std::string& signal_id, const std::string& signal_name, float& value,
                     int kind);
  bool CheckThresholdBool(int level, const std::string& signal_name, const std::string& alarm_id,
                          const std::string& value_text, const std::string& description,
                          bool active, std::uint16_t kind);
  int CheckAOReport(const std::string& signal_id, float value);
  bool DoBatchCheckThreshold(std::vector<rule_value>& rules);
  int SaveDeviceHistory(const unsigned char* data, unsigned int length);

  std::shared_ptr<ZKMController> controller() const { return controller_.lock(); }
  unsigned int number() const { return number_; }

  std::map<std::string, BAOSetting> bao_setting_map_;
  std::uint16_t sp_sent_ = 0;
  boost::posix_time::ptime last_data_time_;
  bool data_ready_ = false;
  std::vector<rule_value> rule_values_;
  bool check_result_ = false;
  std::map<std::string, int> signal_level_map_;
  std::map<std::string, float> signal_value_map_;

 protected:
  std::weak_ptr<ZKMController> controller_;
  unsigned int number_ = 0;
};
