// The search of the site bench for the largest number of devices N at which
// every call completes a round: on a grid of `step` up to `max`, each N
// judged by a majority of its runs, within a time budget.
//
// Near the limit a run's outcome is a draw (one late reply at full CPU fails
// it), so no N is judged on one run. A coarse pass of one run per N, in
// steps of `coarse_step`, only finds where to begin: just below its first
// failure. From there each N is tried up to three times and passes when two
// of its runs complete every call (the third is not run once two agree);
// the search goes down, N by N, until an N passes, or up until one fails,
// however far that takes it. Its result is then bracketed: N passes and
// N + step fails, both by majority; or N = max passed; or, the one way to 0,
// even N = step failed.
//
// The budget is asked before every run; once it is spent the search stops
// and its N is a lower bound: the largest N that passed by majority so far,
// 0 when none did. A pass of the coarse pass does not count toward it: it
// is a single run, the very draw the majority is there to settle (a site has
// passed one run at 600 and then failed 0 of 2 at 600, 550 and 500 alike).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace bench {

struct SearchGrid {
  int step = 50;          // N = step, 2 step, ..., max
  int coarse_step = 100;  // a multiple of step
  int max = 1000;         // rounded down to a multiple of step
};

// One N of the fine search: decided when two runs agree.
struct Trial {
  int devices = 0;
  int passed = 0, failed = 0;
  bool decided() const { return passed >= 2 || failed >= 2; }
  bool ok() const { return passed >= 2; }
};

struct LargestN {
  enum class Outcome {
    kFound,           // `devices` passed and `devices` + step failed
    kEveryNPassed,    // `devices` is the grid's max and passed: the limit is there or above
    kNoneEvenLowest,  // even N = step failed; `devices` is 0
    kOutOfTime,       // the budget stopped the search: `devices` is a lower bound, 0 for none
  };
  Outcome outcome = Outcome::kOutOfTime;
  int devices = 0;
  // The least N that failed by majority, 0 for none (with kFound, devices
  // + step).
  int first_failure = 0;
  // The last N whose single coarse run passed before the first that failed
  // (0: none, or no coarse pass): where the search began, never its result.
  int coarse_passed = 0;

  bool lower_bound() const {
    return outcome == Outcome::kEveryNPassed || outcome == Outcome::kOutOfTime;
  }
};

// `run(n)`: one run of the site at N = n; true when every call completed a
// round. A caller that wants a run's figures keeps them itself (the first
// passing run at `devices`, the first failing one at `first_failure`).
// `spent()`: whether the time budget is spent, asked before each run.
// `start`: begin the fine search at this N (rounded down to the grid and
// kept within it) with no coarse pass, for a site whose limit is roughly
// known. `on_trial`: told of each N of the fine search once it is decided,
// or with the runs it had when the budget stopped it.
LargestN FindLargestN(const std::function<bool(int n)>& run, const SearchGrid& grid,
                      const std::function<bool()>& spent, std::optional<int> start = {},
                      const std::function<void(const Trial&)>& on_trial = {});

// The result as a summary line says it: "450", "at least 1000 (...)",
// "0 (no N passed: even N = 50 failed)", and for a search cut short, a lower
// bound or that there is none.
std::string Describe(const LargestN& result, const SearchGrid& grid);

}  // namespace bench
