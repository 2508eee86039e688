// `zkm-host decode`: a file of kelvor_3 records listed with their header,
// time stamp and register values.
#pragma once

#include <ostream>
#include <string>

#include <json/value.h>

namespace kelvor::decode {

// The values of a record by unit block, as decode shows them: for each unit
// a line with its registers and record bytes, then a `register bits value`
// row per value, each line starting with `indent`.
void PrintRecordUnits(const unsigned char* record, const std::string& indent, std::ostream& out);

// The same as JSON: [{"unit": 1, "values": [{"register": 836, "bits": 16,
// "value": 43932}, ...]}, ...].
Json::Value RecordUnitsJson(const unsigned char* record);

// `zkm-host decode FILE [--json]`: the exit status; errors go to `err`.
int DecodeRecordFile(const std::string& path, bool json, std::ostream& out, std::ostream& err);

}  // namespace kelvor::decode
