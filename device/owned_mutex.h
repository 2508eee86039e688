// A mutex that can tell whether the calling thread holds it.
//
// A device calls into its host from inside a round (publication, alarm
// checks, history), and a host may call back into the same device from
// there, on the same thread. Such a nested call must neither wait for the
// lock its own thread holds nor try-lock a std::mutex it owns (undefined):
// it asks held_by_this_thread() first and takes another path.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class OwnedMutex {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Exact for the calling thread: only a thread itself ever stores its own
  // id, so another thread's lock or unlock cannot make this true or false.
  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};
