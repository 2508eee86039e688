// Spans of time as an operator reads them, in the log and on the status pages.
#pragma once

#include <chrono>
#include <string>

namespace kelvor::console {

// A span for an operator: "0.4 s", "45 s", "2 min 15 s", "3 h 5 min", "2 d 3 h".
std::string SpanText(std::chrono::steady_clock::duration span);

}  // namespace kelvor::console
