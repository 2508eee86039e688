#include "common/descriptors.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>

namespace kelvor::common {

int MoveAboveSelectRange(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
  if (moved < 0) {
    // EINVAL or EMFILE: the limit leaves no room above the select() range.
    const int saved = errno;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    errno = saved;
    return fd;
  }
  ::close(fd);
  return moved;
}

}  // namespace kelvor::common
