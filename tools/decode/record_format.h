// `zkm-host decode`: a file of kelvor_3 records listed with their header,
// time stamp and register values.
#pragma once

#include <ostream>
#include <string>

#include <json/value.h>

#include "names/register_names.h"

namespace kelvor::decode {

// The values a register names file names, as decode, check and the device
// page show them: for each, its name, the value with its unit, its register
// and the raw value; a heading line first, each line starting with `indent`.
void PrintNamedValues(const names::RegisterNames& names, const unsigned char* record,
                      const std::string& indent, std::ostream& out);

// The same as JSON: [{"name": "Supply air temperature", "value": 21.5,
// "unit": "°C", "register": 836, "raw": 215}, ...]; a value too large for a
// number is null.
Json::Value NamedValuesJson(const names::RegisterNames& names, const unsigned char* record);

// The values of a record by unit block, as decode shows them: for each unit
// a line with its registers and record bytes, then a `register bits value`
// row per value, each line starting with `indent`.
void PrintRecordUnits(const unsigned char* record, const std::string& indent, std::ostream& out);

// The same as JSON: [{"unit": 1, "values": [{"register": 836, "bits": 16,
// "value": 43932}, ...]}, ...].
Json::Value RecordUnitsJson(const unsigned char* record);

// `zkm-host decode FILE [--json] [--names NAMES]`: the exit status; errors go
// to `err`. With a names file, each record's named values come before its
// units.
int DecodeRecordFile(const std::string& path, bool json, const std::string& names_file,
                     std::ostream& out, std::ostream& err);

}  // namespace kelvor::decode
