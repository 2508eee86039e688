// What zkm-host and kelvor-sim were built from and run with: for --version,
// and for the kelvor_build_info series of the metrics.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::common {

struct BuildInfo {
  std::string version;  // the top entry of packaging/changelog: "1.4.0"
  // `git describe --always --dirty` of the source tree when the build was
  // configured ("66bcd94", "v1.4.0-3-g66bcd94-dirty"); "unknown" for a tree
  // that is no git checkout or a machine without git.
  std::string revision;
  // The libraries as loaded, which a system update can change under a binary
  // that stays the same. Empty: the program does not use the library.
  std::string libmodbus;  // "3.1.10"
  std::string sqlite;     // "3.40.1"
  std::string openssl;    // "3.0.15"
};

// The version, the revision and libmodbus only, for the tools that use no
// other library (kelvor-sim); zkm-host adds SQLite and OpenSSL
// (runner/build_libraries.h).
BuildInfo GetModbusBuildInfo();

// The text of `PROGRAM --version`: "PROGRAM VERSION" first, as GNU tools
// print it, then the revision, then the libraries in use on one line.
std::string VersionText(std::string_view program, const BuildInfo& info);

}  // namespace kelvor::common
