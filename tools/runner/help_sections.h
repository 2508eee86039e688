// The sections that end zkm-host --help: signals, files, metrics, exit
// status, see also. The manual page is made from the same text, each of
// them a section of the page (cmake/manpage.sh): they stay last, each a
// heading and its entries.
#pragma once

#include <string>

#include "common/command_line.h"

namespace zkm_host {

// "Signals:", "Files:", "Metrics:", "Exit status:" and "See also:", each a
// heading line and its entries, a blank line before each.
std::string HelpSections(const kelvor::common::HelpLayout& layout);

}  // namespace zkm_host
