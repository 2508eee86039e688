// Reading kelvor_3 records back: header, time stamp and register values, as
// the runner prints them and `zkm-host decode` lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

struct RegisterEntry;

namespace zkm_host {

// The data id in the header of a 1579-byte record.
std::uint32_t RecordDataId(const unsigned char* record);
// The record's time stamp as "YYYY-MM-DD hh:mm:ss", or "not a time (XX XX ..)".
std::string RecordTime(const unsigned char* record);
// The value at one register map entry: a 16-bit value unsigned, a 32-bit one
// as first register + 65536 x second.
std::uint32_t RecordValue(const unsigned char* record, const RegisterEntry& entry);

// `zkm-host decode FILE [--json]`: the exit status; errors go to `err`.
int DecodeRecordFile(const std::string& path, bool json, std::ostream& out, std::ostream& err);

}  // namespace zkm_host
