/*
 * Writes a steady-clock span as operator text: tenths of a second below kSpanTenthsBelow, else
 * rounded whole seconds in the largest unit of kSpanUnits reached and the unit below it.
 */
#include "console/span_text.h"

#include <cstdio>
#include <iterator>

namespace kelvor::console {

std::string SpanText(std::chrono::steady_clock::duration span) {
  const double seconds = std::chrono::duration<double>(span).count();
  char text[48];
  if (seconds < kSpanTenthsBelow) {
    std::snprintf(text, sizeof text, "%.1f s", seconds < 0 ? 0.0 : seconds);
    return text;
  }
  const long long whole = static_cast<long long>(seconds + 0.5);
  for (std::size_t i = 0; i + 1 < std::size(kSpanUnits); ++i) {
    if (whole < kSpanUnits[i].seconds) continue;
    const long long big = whole / kSpanUnits[i].seconds;
    // For 135 s, days and hours are skipped and minutes give big 2 and small 135 % 60 / 1 = 15, so
    // the text is "2 min 15 s".
    const long long small = whole % kSpanUnits[i].seconds / kSpanUnits[i + 1].seconds;
    std::snprintf(text, sizeof text, "%lld %s", big, kSpanUnits[i].name);
    std::string out = text;
    if (small > 0) out += " " + std::to_string(small) + " " + kSpanUnits[i + 1].name;
    return out;
  }
  // The loop stops before the seconds unit, so under a minute it ends here: 9.96 s rounds to "10
  // s".
  return std::to_string(whole) + " s";
}

}  // namespace kelvor::console
