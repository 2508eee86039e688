// The site bench's search for the largest N, on a site that answers each
// run from a table: per N, the outcomes of its runs in the order they come
// (the coarse run first where there is one), P for a run in which every
// call completed a round, F for one in which not.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/largest_n.h"

namespace {

using bench::LargestN;
using Outcome = LargestN::Outcome;

struct SearchCase {
  const char* name;
  const char* site;  // "N:outcomes ...", e.g. "600:PFF" (a coarse pass, then two failures)
  int max;                  // the grid's top
  std::optional<int> start;  // where the fine search begins with no coarse pass
  int runs_in_budget;  // runs before the budget is spent; -1: never
  const char* runs;    // every run the search made, in order
  const char* trials;  // each fine-search N as reported: "N:passed/runs"
  Outcome outcome;
  int devices, first_failure;
  const char* said;  // how a summary line says the result (a part of it)
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// The site of a real run of the bare poller: one coarse run passed at 600,
// and the N below it failed by majority down to 450.
constexpr const char* kDrawnSite =
    "100:P 200:P 300:P 400:P 500:PFF 600:PFF 700:F 650:FF 550:PFF 450:PP";

const SearchCase kCases[] = {
    {"coarse_pass_not_trusted", kDrawnSite, 1000, {}, -1,
     "100 200 300 400 500 600 700 650 650 600 600 550 550 550 500 500 450 450",
     "650:0/2 600:0/2 550:1/3 500:0/2 450:2/2", Outcome::kFound, 450, 500, "450"},
    {"flaky_n_passes_two_of_three_and_coarse_failure_retried",
     "100:P 200:P 300:P 400:FPP 350:PFP 450:FF", 1000, {}, -1,
     "100 200 300 400 350 350 350 400 400 450 450", "350:2/3 400:2/2 450:0/2", Outcome::kFound,
     400, 450, "400"},
    {"every_n_passes_up_to_max", "100:P 200:P 300:PPP", 300, {}, -1, "100 200 300 300 300",
     "300:2/2", Outcome::kEveryNPassed, 300, 0, "at least 300 (every N passed"},
    {"even_the_lowest_fails", "100:F 50:FF", 1000, {}, -1, "100 50 50", "50:0/2",
     Outcome::kNoneEvenLowest, 0, 50, "0 (no N passed: even N = 50 failed)"},
    {"lowest_passes_after_coarse_failure", "100:FFF 50:FPP", 1000, {}, -1, "100 50 50 50 100 100",
     "50:2/3 100:0/2", Outcome::kFound, 50, 100, "50"},
    {"near_start_goes_up_until_a_failure", "500:PP 550:PP 600:FPF", 1000, 500, -1,
     "500 500 550 550 600 600 600", "500:2/2 550:2/2 600:1/3", Outcome::kFound, 550, 600, "550"},
    {"near_start_goes_down_past_any_bound", "500:FF 450:FF 400:FF 350:FF 300:PP", 1000, 500, -1,
     "500 500 450 450 400 400 350 350 300 300", "500:0/2 450:0/2 400:0/2 350:0/2 300:2/2",
     Outcome::kFound, 300, 350, "300"},
    {"near_start_off_the_grid_rounds_down", "450:PP 500:FF", 1000, 475, -1, "450 450 500 500",
     "450:2/2 500:0/2", Outcome::kFound, 450, 500, "450"},
    {"near_start_above_the_grid_begins_at_its_top", "300:PP", 300, 500, -1, "300 300", "300:2/2",
     Outcome::kEveryNPassed, 300, 0, "at least 300 (every N passed"},
    // The budget, asked before each run: a lower bound counts majority passes
    // only, and a trial cut short is reported as it stood.
    {"budget_spent_after_a_majority_pass", "100:P 200:FP 150:PP", 1000, {}, 5,
     "100 200 150 150 200", "150:2/2 200:1/1", Outcome::kOutOfTime, 150, 0,
     "at least 150 (time budget spent"},
    {"budget_spent_before_any_majority_pass", kDrawnSite, 1000, {}, 12,
     "100 200 300 400 500 600 700 650 650 600 600 550", "650:0/2 600:0/2 550:1/1",
     Outcome::kOutOfTime, 0, 600,
     "none found (time budget spent before any N passed by majority; single coarse runs passed "
     "up to N = 600, no majority)"},
    {"budget_spent_in_the_coarse_pass", kDrawnSite, 1000, {}, 3, "100 200 300", "",
     Outcome::kOutOfTime, 0, 0, "none found (time budget spent before any N passed by majority; "
     "single coarse runs passed up to N = 300"},
    {"budget_spent_before_the_first_run", kDrawnSite, 1000, {}, 0, "", "", Outcome::kOutOfTime,
     0, 0, "none found (time budget spent before any N passed by majority)"},
};

class FindLargestN : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FindLargestN, JudgesEachNByMajorityAndSaysWhatItFound) {
  const SearchCase& c = GetParam();
  std::map<int, std::string> site;
  std::istringstream entries(c.site);
  for (std::string entry; entries >> entry;) {
    site[std::stoi(entry)] = entry.substr(entry.find(':') + 1);
  }
  std::vector<int> runs;
  const auto run = [&](int n) {
    runs.push_back(n);
    std::string& left = site[n];
    if (left.empty()) {
      ADD_FAILURE() << "a run at N = " << n << " the site has no outcome for";
      return false;
    }
    const bool ok = left[0] == 'P';
    left.erase(0, 1);
    return ok;
  };
  const auto spent = [&] {
    return c.runs_in_budget >= 0 && static_cast<int>(runs.size()) >= c.runs_in_budget;
  };
  std::string trials;
  const auto on_trial = [&](const bench::Trial& t) {
    trials += (trials.empty() ? "" : " ") + std::to_string(t.devices) + ":" +
              std::to_string(t.passed) + "/" + std::to_string(t.passed + t.failed);
  };
  const bench::SearchGrid grid{50, 100, c.max};

  const LargestN found = bench::FindLargestN(run, grid, spent, c.start, on_trial);

  std::string made;
  for (const int n : runs) made += (made.empty() ? "" : " ") + std::to_string(n);
  EXPECT_EQ(made, c.runs);
  EXPECT_EQ(trials, c.trials);
  EXPECT_EQ(found.outcome, c.outcome);
  EXPECT_EQ(found.devices, c.devices);
  EXPECT_EQ(found.first_failure, c.first_failure);
  EXPECT_EQ(found.lower_bound(),
            c.outcome == Outcome::kEveryNPassed || c.outcome == Outcome::kOutOfTime);
  const std::string said = bench::Describe(found, grid);
  EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
}

INSTANTIATE_TEST_SUITE_P(Sites, FindLargestN, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
