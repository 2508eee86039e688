// Failures that end a run before polling starts, with a message meant for
// the person at the terminal.
#pragma once

#include <stdexcept>

namespace zkm_host {

struct RunnerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace zkm_host
