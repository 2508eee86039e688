/*
 * Splits the ADDRESS[:PORT] argument into options.host and options.port, resolves a host once into
 * an Equipment, and formats that Equipment for the report. ReadEquipmentAddress only checks syntax
 * and does no lookup. ResolveEquipment does the lookup, keeps the chosen socket address together
 * with its numeric text, and prefers IPv4.
 */
#include "check/equipment_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "check/check.h"
#include "common/command_line.h"

namespace kelvor::check {

namespace {

using common::UsageError;

std::uint16_t PortOf(const std::string& text, const std::string& port) {
  // ParseUnsigned is given the range 1..65535, so the narrowing cast keeps every value.
  return static_cast<std::uint16_t>(
      common::ParseUnsigned("check: " + text, port, 1, 65535, "a TCP port"));
}

bool IsIpv6Address(const std::string& text) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

std::string NumericAddress(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = "";
  // NI_NUMERICHOST formats the address without a reverse lookup; a failure shows as "?".
  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

}  // namespace

void ReadEquipmentAddress(const std::string& text, CheckOptions& options) {
  const std::string bad = "check: '" + text + "' is not ADDRESS[:PORT] (a host name, an IPv4 "
                          "address, an IPv6 address, or [IPv6]:PORT)";
  std::string host = text;
  std::uint16_t port = 502;
  // In the bracket form the text between the brackets must be IPv6. For example, "[::1]:1502"
  // gives "::1" and port 1502, while "[::1]" keeps port 502.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) throw UsageError(bad);
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw UsageError(bad);
      port = PortOf(text, rest.substr(1));
    }
    if (!IsIpv6Address(host)) throw UsageError(bad);
  } else if (const auto colon = text.find(':'); colon != std::string::npos) {
    // Two colons or more: an IPv6 address alone, whose port is the default.
    if (text.find(':', colon + 1) != std::string::npos) {
      if (!IsIpv6Address(text)) throw UsageError(bad);
    } else {
      host = text.substr(0, colon);
      port = PortOf(text, text.substr(colon + 1));
    }
  }
  // Rejects text such as ":502", which leaves no host.
  if (host.empty()) throw UsageError(bad);
  options.host = host;
  options.port = port;
}

std::string Equipment::Text() const {
  const std::string shown = ipv6() ? "[" + address + "]" : address;
  // The given name is shown only when it differs from the numeric address used.
  return (name == address ? shown : name + " (" + shown + ")") + ":" + std::to_string(port);
}

Resolution ResolveEquipment(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the error is in errno, not in the resolver's own codes.
    return {std::nullopt, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)};
  }
  // Frees the list on every return after this point.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  const addrinfo* chosen = nullptr;
  // The first IPv4 entry wins and ends the search; failing that, the first IPv6 entry is kept.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (a->ai_family == AF_INET6 && chosen == nullptr) chosen = a;
  }
  if (chosen == nullptr) return {std::nullopt, "no IPv4 or IPv6 address"};
  Equipment e;
  e.name = host;
  e.port = port;
  e.length = chosen->ai_addrlen;
  // sockaddr_storage is sized for any address family, so the copy fits.
  std::memcpy(&e.socket_address, chosen->ai_addr, chosen->ai_addrlen);
  e.address = NumericAddress(chosen->ai_addr, chosen->ai_addrlen);
  return {std::move(e), {}};
}

}  // namespace kelvor::check
