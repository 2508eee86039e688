// Where a device's signal file is looked for, in the order the plug-in looks.
// Header only and with nothing but the standard library, so that the runner,
// which never links the device code, names the very file the plug-in reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The candidate paths of the signal file under `folder` (the working
// directory of the plug-in: "."), in the order they are probed:
//   FOLDER/ini/<data id>.yaml, FOLDER/ini/<data id>.ini,
//   FOLDER/ini/<type>.yaml, FOLDER/ini/<type>.ini,
//   and the same four under FOLDER/ini/brisel/.
// The first that exists is the device's signal file.
inline std::vector<std::string> SignalFileCandidates(const std::string& folder,
                                                     std::uint32_t data_id,
                                                     const std::string& device_type) {
  const std::string id = std::to_string(data_id);
  std::vector<std::string> paths;
  paths.reserve(8);
  for (const char* dir : {"/ini/", "/ini/brisel/"}) {
    for (const std::string* stem : {&id, &device_type}) {
      for (const char* ext : {".yaml", ".ini"}) paths.push_back(folder + dir + *stem + ext);
    }
  }
  return paths;
}
