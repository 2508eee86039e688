// A count in a line a tool prints, with its noun in the singular for one:
// "1 device", "2 devices", "0 devices".
#pragma once

#include <cstdint>
#include <string>

namespace kelvor::common {

std::string Plural(std::uint64_t n, const char* one, const char* many);

}  // namespace kelvor::common
