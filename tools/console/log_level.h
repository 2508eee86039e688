// How much the runner says: each line's level, the syslog priority that
// journald reads from its prefix, and the least a run shows (--log-level).
#pragma once

#include <optional>
#include <string_view>

namespace kelvor::console {

enum class LogLevel {
  kError = 3,    // the run, or what an operator asked of it, could not go on
  kWarning = 4,  // something is lost or left out while the run goes on
  // A change of state that is not a fault: a device up again or steady, a
  // reload done, storing again, the run starting or ending. A service's
  // journal at this level reads as the history of what changed.
  kNotice = 5,
  kInfo = 6,  // the rest: what every round does and what the devices publish
};

// "error", "warning", "notice" or "info"; none for any other word.
inline std::optional<LogLevel> LogLevelNamed(std::string_view name) {
  if (name == "error") return LogLevel::kError;
  if (name == "warning") return LogLevel::kWarning;
  if (name == "notice") return LogLevel::kNotice;
  if (name == "info") return LogLevel::kInfo;
  return std::nullopt;
}

}  // namespace kelvor::console
