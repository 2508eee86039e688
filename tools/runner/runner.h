// A run of zkm-host: load the plug-in, set the site's devices up, restore
// their history, poll them and sum up.
#pragma once

#include "runner/options.h"

namespace zkm_host {

// The exit status. Throws RunnerError when the run cannot start.
int Run(const RunOptions& options);

}  // namespace zkm_host
