// What round completion decides about single signals, kept apart from the
// device so each rule can be exercised alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zkm_vdevice.h"

// A signal id with its fourth character replaced by "6" and its ninth by "1";
// nullopt for an id shorter than nine characters, which has no generic id.
std::optional<std::string> GenericId(const std::string& signal_id);

// A float as the host's alarm texts write it (boost::lexical_cast: "%.9g",
// "nan", "inf").
std::string FloatText(float value);

// The description of a raised alarm: "当前值" V "高于阈值:" T for an upper
// limit, "低于阈值:" for a lower one.
std::string ThresholdDescription(float value, float threshold, bool upper);

// The next alarm state of one limit: a clear alarm is raised when the value
// reaches the threshold, a raised alarm clears when the value reaches the
// recovery value; one test per evaluation, both including equality.
bool NextAlarmState(bool active, float value, float threshold, float recovery, bool upper);

// Whether an analog value is due for a change report at `now` (epoch
// seconds): it moved more than `delta` or more than `percent` per cent from
// the last reported value, or the report period has run out. Comparisons are
// strict.
bool AnalogReportDue(const ZKMVDevice::BAOSetting& setting, float value, std::int64_t now);
