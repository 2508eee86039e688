// One limit of one signal: what raises its alarm, what clears it, and whether
// it is raised now.
#pragma once

#include <map>
#include <string>

struct threshold_entry {
  std::string alarm_id;  // the entry's ID followed by the kind's suffix
  float threshold = 0;   // raises the alarm
  float recovery = 0;    // clears a raised alarm
  bool active = false;   // raised now; kept from round to round
  int level = 0;         // alarm level handed to the host with each check
};

// Keyed by signal name, the member of the device's JSON data that holds the value.
using ThresholdMap = std::map<std::string, threshold_entry>;
