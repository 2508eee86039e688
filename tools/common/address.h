// Network addresses as the tools take them on their command lines and in
// their configuration files.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvor::common {

// A dotted IPv4 address, the only form the plug-in's Modbus library connects
// to and the simulator listens on; empty for anything else.
std::optional<in_addr> ParseIpv4Address(const std::string& text);

inline bool IsIpv4Address(const std::string& text) {
  return ParseIpv4Address(text).has_value();
}

// ADDR:PORT, ADDR an IPv4 address or an IPv6 one in brackets ([::1]:9900),
// PORT 0..65535. Returns the address without brackets and the port. Throws
// UsageError naming `option`.
std::pair<std::string, std::uint16_t> ParseListenAddress(std::string_view option,
                                                        std::string_view text);

}  // namespace kelvor::common
