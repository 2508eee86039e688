#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/home_page.h"
#include "status/status_pages.h"

namespace zkm_host::status {

namespace {

// The N of /device/N: digits without a leading zero, within an unsigned
// int; none for anything else.
std::optional<unsigned int> DeviceNumber(std::string_view path) {
  constexpr std::string_view kPrefix = "/device/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view digits = path.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  unsigned int number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned int>(c - '0');
  }
  return number;
}

metrics_http::OwnPage Html(int status, std::string body) {
  return {status, metrics_http::kHtmlType, std::move(body), PagePolicy()};
}

}  // namespace

metrics_http::PageRoute StatusRoute(const MetricsRegistry& registry, RunnerFacts facts) {
  return [&registry, facts = std::move(facts)](
             std::string_view path) -> std::optional<metrics_http::OwnPage> {
    if (path == "/" || path == "/status") return Html(200, SitePage(facts, registry.Snapshot()));
    if (path == "/status.json") {
      return metrics_http::OwnPage{200, "application/json", StatusJson(facts, registry.Snapshot()),
                                   {}};
    }
    if (path.substr(0, 8) != "/device/") return std::nullopt;
    if (const auto number = DeviceNumber(path)) {
      const SiteStatus one = registry.Snapshot(*number);
      if (!one.devices.empty()) {
        return Html(200, DevicePage(facts, one.devices.front(), one.taken_seconds));
      }
    }
    return Html(404, MissingDevicePage(facts, std::string(path)));
  };
}

}  // namespace zkm_host::status
