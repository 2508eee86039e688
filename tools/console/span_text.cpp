#include "console/span_text.h"

#include <cstdio>
#include <iterator>

namespace kelvor::console {

std::string SpanText(std::chrono::steady_clock::duration span) {
  const double seconds = std::chrono::duration<double>(span).count();
  char text[48];
  if (seconds < 9.95) {
    std::snprintf(text, sizeof text, "%.1f s", seconds < 0 ? 0.0 : seconds);
    return text;
  }
  const long long whole = static_cast<long long>(seconds + 0.5);
  struct Unit {
    long long size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
  for (std::size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    if (whole < kUnits[i].size) continue;
    const long long big = whole / kUnits[i].size;
    const long long small = whole % kUnits[i].size / kUnits[i + 1].size;
    std::snprintf(text, sizeof text, "%lld %s", big, kUnits[i].name);
    std::string out = text;
    if (small > 0) out += " " + std::to_string(small) + " " + kUnits[i + 1].name;
    return out;
  }
  return std::to_string(whole) + " s";
}

}  // namespace kelvor::console
