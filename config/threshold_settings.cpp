/*
 * Turns the configuration's thresholdSetting member into limit entries for mode 5 and alarm
 * reference strings for mode 3. LoadThresholdMaps walks each member object and reads its ID and
 * SignalName. For each of the four limit kinds it calls InitThresholdEntry with that kind's keys
 * and suffix, so one member can fill up to four maps under the same signal name.
 * LoadAlarmReferences walks the same shape but builds one semicolon-joined reference per member
 * key and prints trace lines to the given stream.
 */
#include "config/threshold_settings.h"

#include <cstdlib>
#include <ostream>

#include "config/device_settings.h"

namespace {

bool Present(const Json::Value& v) { return !v.isNull(); }

// The keys of one limit kind in a setting entry, and the suffix appended to the entry's ID to form
// its alarm id.
struct Kind {
  const char* value_key;
  const char* recovery_key;
  const char* level_key;
  const char* suffix;
};

// With ID "A", the up kind's alarm id is "A001".
constexpr Kind kUp{"UpValue", "UpReconverValue", "UpAlarmLevel", "001"};
constexpr Kind kUp2{"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002"};
constexpr Kind kLow{"LowValue", "LowReconverValue", "LowAlarmLevel", "003"};
constexpr Kind kLow2{"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004"};

}  // namespace

void InitThresholdEntry(const Json::Value& entry, const std::string& signal_name,
                        const std::string& id, const char* value_key, const char* recovery_key,
                        const char* level_key, const char* suffix, ThresholdMap& map) {
  const Json::Value& value = entry[value_key];
  const Json::Value& recovery = entry[recovery_key];
  const Json::Value& level = entry[level_key];
  // All three keys are needed; a kind with only a threshold is skipped, and any entry already
  // under this name in the map stays as it is.
  if (!Present(value) || !Present(recovery) || !Present(level)) return;
  const std::string value_text = TextForm(value);
  const std::string recovery_text = TextForm(recovery);
  const std::string level_text = TextForm(level);
  if (value_text.empty() || recovery_text.empty() || level_text.empty()) return;

  threshold_entry e;
  e.alarm_id = id + suffix;
  e.threshold = static_cast<float>(std::atof(value_text.c_str()));
  e.recovery = static_cast<float>(std::atof(recovery_text.c_str()));
  // A reloaded entry starts clear, replacing whatever state a previous entry under the same name
  // held.
  e.active = false;
  e.level = std::atoi(level_text.c_str());
  // Two members with the same SignalName overwrite each other; the one later in member-name order
  // wins.
  map[signal_name] = e;
}

// maps is taken by value but holds references, so the clears and inserts reach the caller's maps.
void LoadThresholdMaps(const Json::Value& setting, ThresholdMaps maps) {
  // Cleared before the object check, so a setting that is not an object leaves all four maps
  // empty.
  maps.up.clear();
  maps.up2.clear();
  maps.low.clear();
  maps.low2.clear();
  if (!setting.isObject()) return;
  for (const Json::Value& entry : setting) {  // ascending member name
    if (!entry.isObject()) continue;
    const Json::Value& id_value = entry["ID"];
    const Json::Value& name_value = entry["SignalName"];
    if (!Present(id_value) || !Present(name_value)) continue;
    const std::string id = TextForm(id_value);
    const std::string name = TextForm(name_value);
    if (id.empty() || name.empty()) continue;
    for (const auto& [kind, map] : {std::pair<const Kind&, ThresholdMap&>{kUp, maps.up},
                                    {kUp2, maps.up2},
                                    {kLow, maps.low},
                                    {kLow2, maps.low2}}) {
      InitThresholdEntry(entry, name, id, kind.value_key, kind.recovery_key, kind.level_key,
                         kind.suffix, map);
    }
  }
}

void LoadAlarmReferences(const Json::Value& setting, std::uint32_t data_id, SignalTables host,
                         std::map<std::string, std::string>& alarm_refs,
                         std::map<std::string, std::string>& signal_names, std::ostream& out) {
  out << "here 1" << std::endl;
  // A null setting returns after printing only the first line.
  if (!Present(setting)) return;
  out << "here 2" << std::endl;
  for (auto it = setting.begin(); it != setting.end(); ++it) {
    const std::string key = it.name();
    out << "here " << key << std::endl;
    const Json::Value& member = *it;
    if (!member.isObject()) continue;
    // A missing SignalName leaves any name stored earlier for this key in place.
    if (Present(member["SignalName"])) signal_names[key] = TextForm(member["SignalName"]);

    std::string reference;
    using Part = std::pair<const char*, const char*>;  // key, line when missing
    for (const auto& [part, missing] : {Part{"NMAlarmID", " NMAlarmID is missing"},
                                        Part{"ID", " ID is missing"},
                                        Part{"SignalNumber", " SignalNumber is missing"}}) {
      if (Present(member[part])) {
        reference += TextForm(member[part]);
      } else {
        out << data_id << missing << std::endl;
      }
      // The separator is added even when the part is missing, so the reference always has three
      // semicolons: with no ID it reads "N1;;S2;".
      reference += ';';
    }
    out << "AlarmRef:" << key << ":" << reference << " level:" << host.level[key]
        << " value:" << host.value[key] << std::endl;
    alarm_refs[key] = reference;
  }
}
