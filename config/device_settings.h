// The evaluation mode of a device, from its JSON configuration.
#pragma once

#include <optional>

#include <json/value.h>

// Evaluation modes.
inline constexpr int kModeSignalFile = 1;       // signal file, per-signal checks
inline constexpr int kModeAlarmReferences = 3;  // alarm references only
inline constexpr int kModeThresholdMaps = 5;    // four threshold maps

// The mode that `appSetting`/`b_mode` gives, read from its text form as atoi
// reads text (so "x" gives 0); nullopt when appSetting is not an object or
// b_mode is missing or null. Throws Json::LogicError when the configuration,
// or b_mode, has a shape that has no text form (an array, an object).
std::optional<int> ReadMode(const Json::Value& config);

// The text form the settings readers use: a string unchanged, a number in
// decimal, a Boolean as "true"/"false". Throws Json::LogicError for arrays and
// objects.
std::string TextForm(const Json::Value& value);
