// Spans of time as an operator reads them, in the log and on the status pages.
#pragma once

#include <chrono>
#include <string>

namespace kelvor::console {

// A unit a span is written in.
struct SpanUnit {
  long long seconds;
  const char* name;
};
// The units, largest first. A span is written in the largest unit it fills
// and the next one down ("2 min 15 s"), to the second; the status page's
// script is made with these too.
inline constexpr SpanUnit kSpanUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
// Below this a span is written to the tenth of a second ("9.9 s"): what
// would round up to "10.0 s" is written "10 s".
inline constexpr double kSpanTenthsBelow = 9.95;

// A span for an operator: "0.4 s", "45 s", "2 min 15 s", "3 h 5 min", "2 d 3 h".
std::string SpanText(std::chrono::steady_clock::duration span);

}  // namespace kelvor::console
