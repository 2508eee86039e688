#include "support/open_descriptors.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kelvor::testing {

namespace fs = std::filesystem;

namespace {

// The flags of `fd` from /proc/PID/fdinfo, or -1 when it is gone.
long FlagsOf(const fs::path& proc, const std::string& fd) {
  std::ifstream info(proc / "fdinfo" / fd);
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      long flags = -1;
      info >> std::oct >> flags;
      return flags;
    }
  }
  return -1;
}

}  // namespace

std::vector<OpenDescriptor> OpenDescriptors(const std::string& pid) {
  const fs::path proc = "/proc/" + pid;
  // The names first, then each one looked at once the listing's own
  // descriptor is closed: neither it nor the one that reads an fdinfo file
  // (open only while it reads) is counted.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    names.push_back(entry.path().filename().string());
  }
  std::vector<OpenDescriptor> found;
  for (const std::string& name : names) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(proc / "fd" / name, ec);
    if (ec) continue;  // closed meanwhile
    const long flags = FlagsOf(proc, name);
    if (flags < 0) continue;
    found.push_back({std::stoi(name), target.string(), (flags & O_CLOEXEC) != 0});
  }
  std::sort(found.begin(), found.end(),
            [](const OpenDescriptor& a, const OpenDescriptor& b) { return a.fd < b.fd; });
  return found;
}

}  // namespace kelvor::testing
