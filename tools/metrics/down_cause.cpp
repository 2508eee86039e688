#include "metrics/down_cause.h"

#include <iterator>

namespace kelvor::metrics {

namespace {

// The names of each cause sit at its place in kAllDownCauses, which is the
// enum's order, so that a cause finds its names by its value.
constexpr bool NamesInOrder() {
  if (std::size(kDownCauseNames) != std::size(kAllDownCauses)) return false;
  for (std::size_t i = 0; i < std::size(kDownCauseNames); ++i) {
    if (kDownCauseNames[i].cause != kAllDownCauses[i] ||
        static_cast<std::size_t>(kAllDownCauses[i]) != i) {
      return false;
    }
  }
  return true;
}
static_assert(NamesInOrder(), "kDownCauseNames lists every cause once, in the enum's order");

// A value outside the enum is not diagnosed.
const DownCauseNames& NamesOf(DownCause cause) {
  const auto i = static_cast<std::size_t>(cause);
  return i < std::size(kDownCauseNames)
             ? kDownCauseNames[i]
             : kDownCauseNames[static_cast<std::size_t>(DownCause::kUnknown)];
}

}  // namespace

const char* DownCauseLabel(DownCause cause) { return NamesOf(cause).label; }

const char* DownCauseWords(DownCause cause) { return NamesOf(cause).words; }

}  // namespace kelvor::metrics
