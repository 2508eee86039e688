// Whether a mutex is held, seen from outside the thread that may hold it.
#pragma once

#include <mutex>
#include <thread>

namespace kelvor::testing {

// Whether another thread finds `m` locked right now. Asked through a thread
// of its own: try_lock from the thread that may hold `m` is undefined.
inline bool LockedElsewhere(std::mutex& m) {
  bool got = false;
  std::thread probe([&] {
    if (m.try_lock()) {
      got = true;
      m.unlock();
    }
  });
  probe.join();
  return !got;
}

}  // namespace kelvor::testing
