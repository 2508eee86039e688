// Why a device could not be set up, said so that its operator can put it
// right: for a signal file, the file the plug-in read (found as the plug-in
// finds it), what in it is missing or unreadable with the system's reason,
// and what to do.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace kelvor::site {

struct SetUpFailure {
  std::string step;  // "create", "Init" or "InitSetting"
  std::string why;   // what that step said
  // The signal file the plug-in read, as an absolute path; empty when it
  // found none (or the device never got as far).
  std::string signal_file;
  Json::Value config;  // the device's entry in the site file
};

// "InitSetting failed: the signal file /srv/site/ini/7002.ini has no [ALARM]
// section, or an empty one: add one, ..., then reload zkm-host (SIGHUP, or systemctl reload)".
std::string LeftOutReason(const SetUpFailure& failure);

// Whether the device's entry makes InitSetting read a signal file: mode 1,
// which is also the mode without appSetting.b_mode.
bool ReadsSignalFile(const Json::Value& config);

}  // namespace kelvor::site
