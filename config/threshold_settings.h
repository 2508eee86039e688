// Threshold settings of modes 3 and 5, from the configuration's
// `thresholdSetting` member.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include <json/value.h>

#include "config/threshold_entry.h"

// The four limit kinds of one signal, evaluated in this order.
struct ThresholdMaps {
  ThresholdMap& up;
  ThresholdMap& up2;
  ThresholdMap& low;
  ThresholdMap& low2;
};

// Stores one kind of one entry under `signal_name` in `map`, unless one of the
// three keys is missing, null or has an empty text form. Numbers are read from
// their text forms as atof/atoi read text, so unreadable text gives 0.
void InitThresholdEntry(const Json::Value& entry, const std::string& signal_name,
                        const std::string& id, const char* value_key, const char* recovery_key,
                        const char* level_key, const char* suffix, ThresholdMap& map);

// Mode 5: clears the four maps, then fills them from `setting` when it is an
// object. Entries without a non-empty ID and SignalName are skipped.
void LoadThresholdMaps(const Json::Value& setting, ThresholdMaps maps);

// Tables of the host that the mode 3 summary reads (and extends with 0 for a
// signal key they lack).
struct SignalTables {
  std::map<std::string, int>& level;
  std::map<std::string, float>& value;
};

// Mode 3: records signal names and alarm references ("NMAlarmID;ID;SignalNumber;")
// per signal key and prints one summary line per signal to `out`.
void LoadAlarmReferences(const Json::Value& setting, std::uint32_t data_id, SignalTables host,
                         std::map<std::string, std::string>& alarm_refs,
                         std::map<std::string, std::string>& signal_names, std::ostream& out);
