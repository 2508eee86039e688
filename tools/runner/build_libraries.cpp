// The part of the build information that needs SQLite and OpenSSL, apart
// from build_info.cpp so that kelvor-sim links neither.
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "runner/build_libraries.h"

namespace zkm_host {

kelvor::common::BuildInfo GetBuildInfo() {
  kelvor::common::BuildInfo info = kelvor::common::GetModbusBuildInfo();
  info.sqlite = sqlite3_libversion();
#ifdef OPENSSL_VERSION_STRING
  info.openssl = OpenSSL_version(OPENSSL_VERSION_STRING);  // "3.0.15"
#else
  info.openssl = OpenSSL_version(OPENSSL_VERSION);  // "OpenSSL 1.1.1w  11 Sep 2023"
#endif
  return info;
}

}  // namespace zkm_host
