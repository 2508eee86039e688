// `zkm-host check`: the commissioning check of one piece of equipment.
//
// A polling round through the plug-in, as a host runs it, says whether the
// device works; the plug-in itself fails silently. So the check also reads
// the whole register map itself, request by request in map order, checking
// every field of every reply, and says where and why it stops: the first
// failing register with its cause, how much read fine before it, how long
// each request took and which requests were slower than the library's
// response timeout.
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
// map read whole (verdict OK, or WARN when some requests were slow), 1
// otherwise, also when the map read stopped because too many requests were
// slow (no plug-in round is run then). Throws RunnerError when the plug-in
// cannot be loaded.
int RunCheck(const CheckOptions& options, std::ostream& out);

}  // namespace zkm_host
