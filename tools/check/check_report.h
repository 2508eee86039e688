// The check's report: the text a monitoring system and an engineer read,
// and the same as one JSON object.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "check/check_verdict.h"

namespace kelvor::check {

// The check could not come to a verdict on the equipment: the plug-in
// cannot be loaded, the name does not resolve.
struct Unknown {
  std::string summary;              // the first line's, after "KELVOR UNKNOWN - "
  std::vector<std::string> detail;  // further lines
};

void PrintTextReport(const Findings& findings, const Verdict& verdict, std::ostream& out);
void PrintJsonReport(const Findings& findings, const Verdict& verdict, std::ostream& out);

void PrintTextUnknown(const CheckOptions& options, const std::string& plugin,
                      const Unknown& unknown, std::ostream& out);
void PrintJsonUnknown(const CheckOptions& options, const std::string& plugin,
                      const Unknown& unknown, std::ostream& out);
// The same object for a wrong command line: nothing of the equipment or
// the plug-in is known, so their fields are null.
void PrintJsonUsageError(const std::string& summary, std::ostream& out);

// The latency figures over the requests answered, in milliseconds.
struct Latency {
  std::size_t answered = 0;
  double median = 0, p99 = 0, maximum = 0;
};
Latency LatencyOf(const MapRead& read);

}  // namespace kelvor::check
