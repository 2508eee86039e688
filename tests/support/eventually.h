// Asking again and again until something holds, for what a test has no
// signal of: a counter another process or thread moves, a server's page, a
// line a program prints, a query that a real Prometheus answers.
#pragma once

#include <chrono>
#include <thread>

namespace kelvor::testing {

// How long a test asks before it gives up. What it waits for takes a second
// or two on an idle machine; a CI machine's 2 cores shared with other builds,
// and a sanitizer build slowing every program several times over, stretch
// that (a Prometheus server has taken most of a minute to start): only a
// fault should run into this.
constexpr std::chrono::seconds kPatience{120};

// The pause between two asks: short next to what is waited for, and long
// enough that the asking does not load the server or the thread asked.
constexpr std::chrono::milliseconds kAskInterval{50};

// Asks `ask` (answering true once what the test waits for holds) until it
// does: true then, false when `limit` passed first. `interval` is the pause
// between asks; zero for an ask that waits by itself (a read that blocks)
// or one that must see a state soon after it begins.
template <typename Ask>
bool Eventually(Ask&& ask, std::chrono::steady_clock::duration limit = kPatience,
                std::chrono::steady_clock::duration interval = kAskInterval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ask()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (interval > interval.zero()) {
      std::this_thread::sleep_for(interval);
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace kelvor::testing
