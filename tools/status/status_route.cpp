/*
 * Maps request paths to the status pages. "/" and "/status" give the site's HTML page,
 * "/status.json" its JSON, "/device/N.json" one device's JSON and "/device/N" that device's HTML
 * page, and any path outside these gives no page. Each request takes a fresh snapshot from the
 * registry, of the whole site or of one device by number. A number with no device gives an empty
 * snapshot and a 404. HTML answers carry PagePolicy and JSON answers an empty policy.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/home_page.h"
#include "status/status_pages.h"

namespace kelvor::status {

using metrics::MetricsRegistry;
using metrics::SiteStatus;

namespace {

// The N of /device/N: every number the site file takes, 0 to the largest
// unsigned int, in digits without a leading zero; none for anything else.
std::optional<unsigned int> DeviceNumber(std::string_view path) {
  constexpr std::string_view kPrefix = "/device/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view digits = path.substr(kPrefix.size());
  // The ten-digit limit keeps the 64-bit accumulator below overflow, since 9999999999 fits, and
  // the check below rejects anything above the unsigned int maximum. "/device/0" passes and
  // "/device/007" is refused.
  if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1)) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > std::numeric_limits<unsigned int>::max()) return std::nullopt;
  return static_cast<unsigned int>(number);
}

http::OwnPage Html(int status, std::string body) {
  return {status, http::kHtmlType, std::move(body), PagePolicy()};
}

}  // namespace

http::PageRoute StatusRoute(const MetricsRegistry& registry, RunnerFacts facts) {
  // The lambda holds the registry by reference, so every request reads the live registry and the
  // registry must outlive the route.
  return [&registry, facts = std::move(facts)](
             std::string_view path) -> std::optional<http::OwnPage> {
    if (path == "/" || path == "/status") return Html(200, SitePage(facts, registry.Snapshot()));
    if (path == "/status.json") {
      return http::OwnPage{200, "application/json", StatusJson(facts, registry.Snapshot()), {}};
    }
    // Paths that neither start with "/device/" nor matched above are not this route's, so it
    // answers nullopt.
    if (path.substr(0, 8) != "/device/") return std::nullopt;
    constexpr std::string_view kJson = ".json";
    // A ".json" path is tried before the plain device number, so "/device/12.json" strips to
    // "/device/12" and gives device 12. "/device/.json" strips to "/device/", which DeviceNumber
    // refuses as empty.
    if (path.size() > kJson.size() && path.substr(path.size() - kJson.size()) == kJson) {
      if (const auto number = DeviceNumber(path.substr(0, path.size() - kJson.size()))) {
        const SiteStatus one = registry.Snapshot(*number);
        if (!one.devices.empty()) {
          return http::OwnPage{200, "application/json", DeviceJson(one), {}};
        }
      }
      // Any unresolved ".json" path under /device/ gets a JSON error with 404, never the HTML
      // missing page, so a script reading it still gets JSON.
      return http::OwnPage{404, "application/json", "{\"error\": \"no such device\"}\n", {}};
    }
    if (const auto number = DeviceNumber(path)) {
      const SiteStatus one = registry.Snapshot(*number);
      if (!one.devices.empty()) {
        return Html(200, DevicePage(facts, one.devices.front(), one.taken_seconds));
      }
    }
    // Non-numeric tails such as "/device/abc" and unknown numbers both end here, with the path
    // quoted back as given.
    return Html(404, MissingDevicePage(facts, std::string(path)));
  };
}

}  // namespace kelvor::status
