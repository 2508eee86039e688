// `zkm-host decode`: a file of kelvor_3 records listed with their header,
// time stamp and register values.
#pragma once

#include <ostream>
#include <string>

namespace zkm_host {

// `zkm-host decode FILE [--json]`: the exit status; errors go to `err`.
int DecodeRecordFile(const std::string& path, bool json, std::ostream& out, std::ostream& err);

}  // namespace zkm_host
