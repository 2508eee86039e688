// The check on every text a person gives a tool in a file (the site file,
// the register names file) before it goes into lines, labels and pages.
#pragma once

#include <optional>
#include <string>

namespace kelvor::common {

// What is wrong with `text`, or nothing: it is UTF-8 without control
// characters (C0, DEL, C1) and without the characters that reorder or hide
// how a text is shown (bidirectional formatting, zero width). The fault
// reads after the text's name: "holds a control character, U+0009 at
// character 4". Positions count characters from 1.
std::optional<std::string> TextFault(const std::string& text);

}  // namespace kelvor::common
