// The equipment a check talks to: the name or address given, resolved once,
// and how the report names it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kelvor::check {

struct Equipment {
  std::string name;     // as given: a host name or an address
  std::string address;  // the numeric address used, without brackets
  std::uint16_t port = 502;
  sockaddr_storage socket_address{};
  socklen_t length = 0;

  bool ipv6() const { return socket_address.ss_family == AF_INET6; }
  // "localhost (127.0.0.1):502", "127.0.0.1:502", "[::1]:502".
  std::string Text() const;
};

struct Resolution {
  std::optional<Equipment> equipment;
  std::string error;  // the resolver's message, when there is no equipment
};

// Resolves `host` once. An IPv4 address is taken before an IPv6 one, since
// the plug-in connects to IPv4 addresses only.
Resolution ResolveEquipment(const std::string& host, std::uint16_t port);

}  // namespace kelvor::check
