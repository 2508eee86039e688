// What zkm-host was built from and runs with, SQLite and OpenSSL as loaded
// among them.
#pragma once

#include "common/build_info.h"

namespace zkm_host {

// Everything zkm-host runs with: GetModbusBuildInfo() and the SQLite and
// OpenSSL in use.
kelvor::common::BuildInfo GetBuildInfo();

}  // namespace zkm_host
