/*
 * Fills in what the program was built from and formats the --version text. The version and
 * revision come from build-time macros, and the libmodbus numbers from the library's exported
 * variables at run time.
 */
#include "common/build_info.h"

#include <modbus/modbus.h>

#include <string>
#include <utility>

namespace kelvor::common {

BuildInfo GetModbusBuildInfo() {
  BuildInfo info;
  info.version = KELVOR_VERSION;
  info.revision = KELVOR_REVISION;
  // The library's own numbers, not the header's: the one loaded may be newer
  // than the one built against.
  info.libmodbus = std::to_string(libmodbus_version_major) + "." +
                   std::to_string(libmodbus_version_minor) + "." +
                   std::to_string(libmodbus_version_micro);
  return info;
}

std::string VersionText(std::string_view program, const BuildInfo& info) {
  std::string text =
      std::string(program) + " " + info.version + "\nrevision " + info.revision + "\n";
  const std::pair<const char*, const std::string*> libraries[] = {
      {"libmodbus", &info.libmodbus}, {"SQLite", &info.sqlite}, {"OpenSSL", &info.openssl}};
  std::string in_use;
  for (const auto& [name, version] : libraries) {
    // A library with an empty version is left out, and with none left there is no "running with"
    // line: libmodbus 3.1.10 alone gives "running with libmodbus 3.1.10".
    if (version->empty()) continue;
    in_use += (in_use.empty() ? "running with " : ", ") + std::string(name) + " " + *version;
  }
  return in_use.empty() ? text : text + in_use + "\n";
}

}  // namespace kelvor::common
