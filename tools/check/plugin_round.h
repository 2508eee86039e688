// One polling round through the plug-in, as a host runs it: create, Init,
// InitSetting (mode 0: no signal file to look for), one RefreshStatus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "site/plugin_library.h"

namespace kelvor::check {

struct PluginRound {
  bool completed = false;
  double milliseconds = 0;
  std::vector<unsigned char> record;  // what the round published, when it completed
};

// Throws RunnerError when the plug-in's device cannot be set up.
PluginRound RunPluginRound(const site::PluginLibrary& library, const std::string& ipv4,
                           std::uint16_t port);

// How far a round still under way has come, read from the counters of its
// connection, which is this process's own: the plug-in sends one request
// per value in map order and waits for each reply, so the bytes received
// say which replies came whole and which value is being read.
struct RoundProgress {
  bool begun = true;  // false: the deadline came before the round could begin
  bool connection_found = false;
  std::uint64_t reply_bytes = 0;  // received on the round's connection
  std::size_t values_answered = 0;
  std::size_t partial_bytes = 0;  // of the reply under way
  double seconds = 0;             // since the round began
  // The whole round at the pace of the bytes so far; 0 when none came.
  double EstimatedSeconds() const;
};

// Looks for the plug-in's connection to `ipv4`:`port` among this process's
// descriptors; `seconds` is how long the round has run.
RoundProgress ProgressOfRound(const std::string& ipv4, std::uint16_t port, double seconds);

}  // namespace kelvor::check
