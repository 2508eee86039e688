// The failures the tools report to the person at the terminal.
#pragma once

#include <stdexcept>

namespace kelvor::common {

// A failure whose message is meant for the person at the terminal. Thrown up
// to main(), it ends the run or the command: zkm-host says it and exits 1 (78
// for a ConfigurationError). Some are handled on the way, as the history's
// write errors are while the devices poll (history/history_database.h).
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
