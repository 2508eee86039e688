// The soft limit on open descriptors, which is 1024 on most systems.
#pragma once

namespace kelvor::common {

// Lifts the soft limit on descriptors to the hard one, for a process (and
// the children it starts) that holds a connection or a listening socket per
// device or unit. Leaves it as it is when that is not allowed.
void RaiseDescriptorLimit();

}  // namespace kelvor::common
