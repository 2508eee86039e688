/*
 * Joins a count to its noun, singular only for exactly 1.
 */
#include "common/plural.h"

namespace kelvor::common {

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace kelvor::common
