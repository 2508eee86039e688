// Failures that end a run before polling starts, with a message meant for
// the person at the terminal.
#pragma once

#include <stdexcept>

namespace kelvor::common {

struct RunnerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A run that cannot start as it is configured (its site file, the signal
// files, the web configuration, a history it refuses): starting it again
// changes nothing until someone edits a file. zkm-host exits with
// kExitConfiguration.
struct ConfigurationError : RunnerError {
  using RunnerError::RunnerError;
};

// EX_CONFIG of <sysexits.h>, which the service unit does not restart on.
inline constexpr int kExitConfiguration = 78;

}  // namespace kelvor::common
