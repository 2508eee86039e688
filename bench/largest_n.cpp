/*
 * FindLargestN picks a starting N, from start or from a coarse pass of single runs, then walks the
 * grid one step at a time, deciding each N by a Trial of up to three runs and filling one LargestN
 * as it goes. The first trial fixes the direction; the walk ends at the first reversal, a grid end
 * or a spent budget. Describe turns that result into the summary text.
 */
#include "bench/largest_n.h"

#include <algorithm>
#include <vector>

namespace bench {

LargestN FindLargestN(const std::function<bool(int n)>& run, const SearchGrid& grid,
                      const std::function<bool()>& spent, std::optional<int> start,
                      const std::function<void(const Trial&)>& on_trial) {
  const int step = grid.step;
  // E.g. step 50 and max 1020 give 1000; max 30 gives 50.
  const int max = std::max(step, grid.max / step * step);
  LargestN result;

  int n = max;
  if (start) {
    // E.g. start 475 gives 450; start 0 gives 50.
    n = std::clamp(*start / step * step, step, max);
  } else {
    // Coarse, one run each: the first N that fails, and the last that passed
    // before it; the fine search begins between them.
    std::vector<int> coarse;
    for (int c = grid.coarse_step; c < max; c += grid.coarse_step) coarse.push_back(c);
    coarse.push_back(max);
    for (const int c : coarse) {
      if (spent()) return result;  // out of time, with nothing passed by majority
      if (!run(c)) {
        // A coarse failure at 600 starts the fine search at 550; if none fails, n stays max.
        n = std::max(step, c - step);
        break;
      }
      result.coarse_passed = c;
    }
  }

  // Fine, by majority: the first trial sets the direction, down while N
  // fails and up while it passes, each as far as it takes.
  int direction = 0;
  for (;;) {
    Trial t;
    t.devices = n;
    while (!t.decided()) {
      if (spent()) {
        if (on_trial && t.passed + t.failed > 0) on_trial(t);
        result.outcome = LargestN::Outcome::kOutOfTime;
        return result;
      }
      // At most three runs: the loop stops once two agree.
      ++(run(n) ? t.passed : t.failed);
    }
    if (on_trial) on_trial(t);
    if (t.ok()) {
      result.devices = std::max(result.devices, n);
    } else if (result.first_failure == 0 || n < result.first_failure) {
      result.first_failure = n;
    }
    if (direction == 0) direction = t.ok() ? 1 : -1;
    if (direction > 0) {
      if (!t.ok()) {
        result.outcome = LargestN::Outcome::kFound;
        return result;
      }
      if (n == max) {
        result.outcome = LargestN::Outcome::kEveryNPassed;
        return result;
      }
      n += step;
    } else {
      if (t.ok()) {
        result.outcome = LargestN::Outcome::kFound;
        return result;
      }
      if (n == step) {
        result.outcome = LargestN::Outcome::kNoneEvenLowest;
        return result;
      }
      n -= step;
    }
  }
}

std::string Describe(const LargestN& result, const SearchGrid& grid) {
  const std::string n = std::to_string(result.devices);
  switch (result.outcome) {
    case LargestN::Outcome::kFound:
      return n;
    case LargestN::Outcome::kEveryNPassed:
      return "at least " + n + " (every N passed, up to the top of the grid)";
    case LargestN::Outcome::kNoneEvenLowest:
      return "0 (no N passed: even N = " + std::to_string(grid.step) + " failed)";
    case LargestN::Outcome::kOutOfTime:
      break;
  }
  // Out of time with a majority pass: devices is a lower bound.
  if (result.devices > 0) {
    return "at least " + n + " (time budget spent: a lower bound, the largest N that passed by "
           "majority before the search stopped)";
  }
  std::string text = "none found (time budget spent before any N passed by majority";
  if (result.coarse_passed > 0) {
    text += "; single coarse runs passed up to N = " + std::to_string(result.coarse_passed) +
            ", no majority";
  }
  return text + ")";
}

}  // namespace bench
