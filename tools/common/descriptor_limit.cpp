/*
 * Raises the soft descriptor limit to the hard one when it is lower; a refused setrlimit leaves
 * the limit as it was.
 */
#include "common/descriptor_limit.h"

#include <sys/resource.h>

namespace kelvor::common {

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace kelvor::common
