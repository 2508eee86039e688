// `zkm-host check`: the commissioning check of one piece of equipment.
//
// A polling round through the plug-in, as a host runs it, says whether the
// device works; the plug-in itself fails silently. So the check then reads
// the whole register map again itself, request by request in map order,
// and says where and why it stops: the first failing register with its
// cause, how much read fine before it, and how long each request took.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace zkm_host {

struct CheckOptions {
  std::string plugin;  // empty: the installed plug-in
  std::string ip;
  std::uint16_t port = 0;
};

// Prints the report to `out`; 0 when the plug-in's round completed and the
// map read whole, 1 otherwise. Throws RunnerError when the plug-in cannot be
// loaded.
int RunCheck(const CheckOptions& options, std::ostream& out);

}  // namespace zkm_host
