// The per-device-type signal file: where it is found and what it holds.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>

// signal key -> (signal id, signal name)
using AiSignalMap = std::map<std::string, std::pair<std::string, std::string>>;
// alarm key -> first field of its value
using AlarmMap = std::map<std::string, std::string>;

// The first of the candidate paths (config/signal_file_paths.h) that exists,
// relative to the working directory: ./ini/<data id>.yaml first. Empty when
// none exists.
std::string FindSignalFile(std::uint32_t data_id, const std::string& device_type);

// Reads the INI file at `path` into the maps: section AI into `ai`, section
// ALARM into `alarm`. Values split at the first comma, halves not trimmed.
// Entries are added or replaced, never removed. Throws the INI reader's
// ini_parser_error for a file it cannot read or parse and ptree_bad_path for a
// missing section; what was stored before the failure stays.
void LoadSignalFile(const std::string& path, AiSignalMap& ai, AlarmMap& alarm);

// Finds and loads the signal file of a device in mode 1, printing the lookup
// and the resulting AI map to `out`.
void LoadSignalSettings(std::uint32_t data_id, const std::string& device_type, AiSignalMap& ai,
                        AlarmMap& alarm, std::ostream& out);
