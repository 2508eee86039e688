// Descriptors of the runner's own: kept out of the range that the devices'
// Modbus library can wait on.
//
// libmodbus waits on a connection with select(), which takes descriptors
// below FD_SETSIZE (1024) only. Every descriptor the runner holds there (a
// metrics connection, the history, the record file) is one fewer for the
// devices' rounds, so the runner moves its own above that range whenever the
// descriptor limit lets it.
#pragma once

namespace kelvor::common {

// Returns a close-on-exec descriptor for the same open file as `fd`, at or
// above FD_SETSIZE when the limit allows it, and closes `fd` in that case.
// When there is no room up there, `fd` itself is kept (made close-on-exec).
// A negative `fd` is returned as it is.
int MoveAboveSelectRange(int fd);

}  // namespace kelvor::common
