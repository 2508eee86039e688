/*
 * Parses the addresses the tools take: IPv4 as inet_pton accepts it, and ADDRESS:PORT split at the
 * last colon so that an IPv6 address keeps its own colons inside the brackets.
 */
#include "common/address.h"

#include <arpa/inet.h>

#include "common/command_line.h"

namespace kelvor::common {

std::optional<in_addr> ParseIpv4Address(const std::string& text) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return parsed;
}

std::pair<std::string, std::uint16_t> ParseListenAddress(std::string_view option,
                                                        std::string_view text) {
  const auto colon = text.rfind(':');
  std::string host(text.substr(0, colon == std::string_view::npos ? 0 : colon));
  bool valid = colon != std::string_view::npos;
  // "[]" alone is too short to count as bracketed, so it falls to the IPv4 test, which refuses it.
  if (valid && host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr parsed{};
    valid = inet_pton(AF_INET6, host.c_str(), &parsed) == 1;
  } else {
    valid = valid && IsIpv4Address(host);
  }
  if (!valid) {
    throw UsageError(std::string(option) + ": '" + std::string(text) +
                     "' is not ADDRESS:PORT with an IPv4 address or a bracketed IPv6 one, "
                     "such as 127.0.0.1:9900");
  }
  const auto port = ParseUnsigned(option, text.substr(colon + 1), 0, 65535, "a TCP port");
  return {host, static_cast<std::uint16_t>(port)};
}

}  // namespace kelvor::common
