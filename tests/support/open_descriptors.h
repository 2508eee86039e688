// The descriptors a process has open, as /proc shows them: to see that
// nothing leaks, or where a program keeps its files.
#pragma once

#include <string>
#include <vector>

namespace kelvor::testing {

struct OpenDescriptor {
  int fd;
  std::string target;  // what /proc shows it points at ("socket:[...]" for a socket)
  bool close_on_exec;
};

// The descriptors open in process `pid` ("self": this process), in the order
// of their numbers. A descriptor closed while it is looked at is left out,
// and so is the one that reads the listing.
std::vector<OpenDescriptor> OpenDescriptors(const std::string& pid = "self");

}  // namespace kelvor::testing
