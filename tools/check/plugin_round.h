// One polling round through the plug-in, as a host runs it: create, Init,
// InitSetting (mode 0: no signal file to look for), one RefreshStatus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "site/plugin_library.h"

namespace zkm_host {

struct PluginRound {
  bool completed = false;
  double milliseconds = 0;
  std::vector<unsigned char> record;  // what the round published, when it completed
};

// Throws RunnerError when the plug-in's device cannot be set up.
PluginRound RunPluginRound(const PluginLibrary& library, const std::string& ipv4,
                           std::uint16_t port);

}  // namespace zkm_host
