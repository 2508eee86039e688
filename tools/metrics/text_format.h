// Pieces of Prometheus' text exposition format that the metrics page and the
// process series share.
#pragma once

#include <charconv>
#include <string>
#include <type_traits>

namespace kelvor::metrics {

inline void AppendNumber(std::string& out, double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer>>>
void AppendNumber(std::string& out, Integer value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// A family's "# HELP" and "# TYPE" lines.
inline void AppendFamilyHead(std::string& out, const char* name, const char* type,
                             const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace kelvor::metrics
