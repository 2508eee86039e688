// The runner's metrics as kept per device and rendered for a scrape, without
// HTTP: counters, round durations, the last record's values and time stamp,
// label escaping, scrapes taken while another thread publishes, the
// history's counts, the build and the runner's own process.
#include "metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/process_metrics.h"
#include "record/kelvor_3_data.h"
#include "record/register_map.h"
#include "sim/simulator.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/site_file.h"
#include "support/time_zone.h"
#include "tools/exposition.h"
#include "zkm_ttime.h"

namespace {

using kelvor::sim::PatternValue;
using kelvor::testing::ExpectedValue;
using kelvor::testing::MetricSample;
using kelvor::testing::ParseExposition;
using kelvor::testing::Select;
using kelvor::metrics::DeviceMetrics;
using kelvor::metrics::MetricsRegistry;
using Record = std::array<unsigned char, kRecordSize>;
using Seconds = std::chrono::duration<double>;

// A record as a round against the simulator in generation `gen` makes it.
Record PatternRecord(std::uint32_t data_id, std::uint32_t gen,
                     const boost::posix_time::ptime& stamp) {
  Record r{};
  std::memcpy(r.data() + kHeaderOffset, &data_id, sizeof data_id);
  for (const RegisterEntry& e : kRegisterMap) {
    for (unsigned k = 0; k < e.count; ++k) {
      const std::uint16_t word = PatternValue(static_cast<std::uint16_t>(e.start + k), gen);
      std::memcpy(r.data() + e.offset + 2 * k, &word, sizeof word);
    }
  }
  const ttime t = get_ttime(stamp);
  std::memcpy(r.data() + kTimeStampOffset, t.bytes, sizeof t.bytes);
  return r;
}

std::map<std::string, std::string> Device(const std::string& number) {
  return {{"device", number}};
}

std::optional<double> ValueOf(const std::vector<MetricSample>& samples, const std::string& name,
                              const std::map<std::string, std::string>& labels) {
  const auto found = Select(samples, name, labels);
  if (found.size() != 1) return std::nullopt;
  return found[0].value;
}

// Whether `device` has the 564 register samples of generation `gen`, in
// register map order.
bool HoldsGeneration(const std::vector<MetricSample>& samples, const std::string& device,
                     std::uint32_t gen) {
  const auto registers = Select(samples, "kelvor_register", Device(device));
  if (registers.size() != kRegisterMap.size()) return false;
  for (std::size_t i = 0; i < registers.size(); ++i) {
    if (registers[i].value != ExpectedValue(kRegisterMap[i], gen)) return false;
  }
  return true;
}

// The record stamps hold the host's local time: a zone far from UTC makes a
// conversion that ignores it show.
class MetricsExposition : public ::testing::Test {
 protected:
  kelvor::testing::ScopedTimeZone zone_{"KLV-5:30"};  // UTC+5:30, no zone database needed
};

TEST_F(MetricsExposition, ShowsEachDevicesCallsRoundsAndLastRecord) {
  const boost::posix_time::ptime stamp(boost::gregorian::date(2026, 5, 4),
                                       boost::posix_time::time_duration(9, 12, 31));
  // 2026-05-04 09:12:31 at UTC+5:30 is 03:42:31 UTC.
  const double stamp_unix = 1777866151;

  MetricsRegistry registry;
  // Device 1 polls: a round, a call without a record, a round on a bucket's
  // bound, one slower than every bound.
  DeviceMetrics& polled = registry.Add({1, 7001, "10.0.0.5:502", ""});
  polled.EndRestore();  // nothing was published: not a restore
  Record r = PatternRecord(7001, 3, stamp);
  polled.Stage(r.data());
  polled.EndPollingCall(true, Seconds(0.004));
  polled.EndPollingCall(false, Seconds(0.6));
  r = PatternRecord(7001, 4, stamp);
  polled.Stage(r.data());
  polled.EndPollingCall(true, Seconds(0.25));
  r = PatternRecord(7001, 5, stamp);
  polled.Stage(r.data());
  polled.EndPollingCall(true, Seconds(45));
  // Device 2 restores its last record, then fails to poll.
  DeviceMetrics& restored = registry.Add({2, 7002, "10.0.0.6:502", ""});
  r = PatternRecord(7002, 9, stamp);
  restored.Stage(r.data());
  restored.EndRestore();
  restored.EndPollingCall(false, Seconds(0.5));
  // Device 3 has not been polled yet.
  registry.Add({3, 7003, "10.0.0.7:502", ""});

  const std::vector<MetricSample> s = ParseExposition(registry.Render());

  struct Expected {
    std::string device;
    double calls, rounds, silent, restored;
    std::optional<double> last_round, stamp;
    long generation;  // -1: no register samples
  };
  for (const Expected& e : std::vector<Expected>{
           {"1", 4, 3, 1, 0, 45, stamp_unix, 5},
           {"2", 1, 0, 1, 1, std::nullopt, stamp_unix, 9},
           {"3", 0, 0, 0, 0, std::nullopt, std::nullopt, -1},
       }) {
    SCOPED_TRACE("device " + e.device);
    const auto d = Device(e.device);
    EXPECT_EQ(ValueOf(s, "kelvor_polling_calls_total", d), e.calls);
    EXPECT_EQ(ValueOf(s, "kelvor_rounds_completed_total", d), e.rounds);
    EXPECT_EQ(ValueOf(s, "kelvor_calls_without_record_total", d), e.silent);
    EXPECT_EQ(ValueOf(s, "kelvor_records_restored_total", d), e.restored);
    EXPECT_EQ(ValueOf(s, "kelvor_last_round_duration_seconds", d), e.last_round);
    EXPECT_EQ(ValueOf(s, "kelvor_last_record_timestamp_seconds", d), e.stamp);
    EXPECT_EQ(ValueOf(s, "kelvor_round_duration_seconds_count", d), e.rounds);
    if (e.generation < 0) {
      EXPECT_TRUE(Select(s, "kelvor_register", d).empty());
    } else {
      EXPECT_TRUE(HoldsGeneration(s, e.device, static_cast<std::uint32_t>(e.generation)));
    }
  }

  // Every register sample names its unit block, first register and width.
  const auto registers = Select(s, "kelvor_register", Device("1"));
  ASSERT_EQ(registers.size(), kRegisterMap.size());
  for (std::size_t i = 0; i < registers.size(); ++i) {
    EXPECT_EQ(registers[i].labels, (std::map<std::string, std::string>{
                                       {"device", "1"},
                                       {"data_id", "7001"},
                                       {"address", "10.0.0.5:502"},
                                       {"unit", std::to_string(i / 141 + 1)},
                                       {"register", std::to_string(kRegisterMap[i].start)},
                                       {"bits", std::to_string(16 * kRegisterMap[i].count)},
                                   }));
  }
  // Registers 837 and 838 in generation 5, worked out by hand.
  EXPECT_EQ(registers[1].value, 3977203416.0);

  // Buckets are cumulative; a duration on a bound counts in that bucket.
  const std::vector<std::pair<std::string, double>> buckets{
      {"0.01", 1}, {"0.025", 1}, {"0.05", 1}, {"0.1", 1}, {"0.25", 2}, {"0.5", 2},
      {"1", 2},    {"2.5", 2},   {"5", 2},    {"10", 2},  {"30", 2},   {"+Inf", 3}};
  EXPECT_EQ(Select(s, "kelvor_round_duration_seconds_bucket", Device("1")).size(),
            buckets.size());
  for (const auto& [le, count] : buckets) {
    EXPECT_EQ(ValueOf(s, "kelvor_round_duration_seconds_bucket", {{"device", "1"}, {"le", le}}),
              count)
        << "le=" << le;
    EXPECT_EQ(ValueOf(s, "kelvor_round_duration_seconds_bucket", {{"device", "3"}, {"le", le}}),
              0.0)
        << "le=" << le;
  }
  EXPECT_DOUBLE_EQ(*ValueOf(s, "kelvor_round_duration_seconds_sum", Device("1")), 45.254);
}

TEST(MetricsLabels, ValuesAreEscapedAndReadBackWhole) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"10.0.0.5:502", "10.0.0.5:502"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\\\"\n", "\\\\\\\"\\n"},
  };
  // What the format cannot carry is never cut or passed raw: a byte that
  // is not UTF-8, or a control character, becomes U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> replaced{
      {std::string("a\0b", 3), "a" + r + "b"},  {"K\xE4lte", "K" + r + "lte"},
      {"\xC0\xAF", r + r},                       {"\xED\xA0\x80", r + r + r},
      {"cut \xE2\x82", "cut " + r + r},          {"tab\tdel\x7F", "tab" + r + "del" + r},
      {"K\xC3\xA4lte \xF0\x9F\x98\x80", "K\xC3\xA4lte \xF0\x9F\x98\x80"},
  };
  for (const auto& [raw, read] : replaced) {
    EXPECT_EQ(kelvor::metrics::EscapeLabelValue(raw), read);
    MetricsRegistry registry;
    registry.Add({1, 7001, "10.0.0.5:502", raw});
    const auto info = Select(ParseExposition(registry.Render()), "kelvor_device_info");
    ASSERT_EQ(info.size(), 1u) << read;
    EXPECT_EQ(info[0].labels.at("name"), read);
  }
  for (const auto& [raw, escaped] : cases) {
    EXPECT_EQ(kelvor::metrics::EscapeLabelValue(raw), escaped);
    MetricsRegistry registry;
    registry.Add({1, 7001, raw, ""});
    const auto samples = ParseExposition(registry.Render());
    const auto calls = Select(samples, "kelvor_polling_calls_total");
    ASSERT_EQ(calls.size(), 1u) << escaped;
    EXPECT_EQ(calls[0].labels.at("address"), raw);
  }
}

// The polling thread commits record after record for as long as scrapes
// render: each scrape holds one record's values, and the round counter of the
// call that published it (round n published generation n).
TEST(MetricsConcurrency, AScrapeNeverSeesHalfARecord) {
  MetricsRegistry registry;
  DeviceMetrics& device = registry.Add({1, 7001, "127.0.0.1:1502", ""});
  const boost::posix_time::ptime stamp(boost::gregorian::date(2026, 5, 4));
  std::atomic<bool> stop{false};
  std::uint32_t published = 0;
  std::thread poller([&] {
    while (!stop) {
      const Record r = PatternRecord(7001, ++published, stamp);
      device.Stage(r.data());
      device.EndPollingCall(true, Seconds(0.01));
    }
  });
  struct Join {  // also when an assertion ends the test early
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join{stop, poller};
  // 200 scrapes that find records, then one more once the poller is through.
  constexpr int kScrapes = 200;
  for (int scrape = 0; scrape <= kScrapes;) {
    if (scrape == kScrapes) {
      stop = true;
      poller.join();
    }
    const auto samples = ParseExposition(registry.Render());
    const auto rounds = ValueOf(samples, "kelvor_rounds_completed_total", Device("1"));
    ASSERT_TRUE(rounds.has_value());
    if (*rounds == 0) {  // the poller has not published yet
      ASSERT_TRUE(Select(samples, "kelvor_register").empty());
      continue;
    }
    ASSERT_TRUE(HoldsGeneration(samples, "1", static_cast<std::uint32_t>(*rounds)))
        << "scrape " << scrape << ", round " << *rounds;
    if (scrape == kScrapes) {
      EXPECT_EQ(*rounds, published);
    }
    ++scrape;
  }
}

}  // namespace

namespace {

// The reload gauges appear once the site file was read, and a failed reload
// keeps the time of the last good one.
TEST(MetricsRender, ReloadGaugesFollowTheLastReadingOfTheSiteFile) {
  kelvor::metrics::MetricsRegistry registry;
  EXPECT_EQ(registry.Render().find("kelvor_config_"), std::string::npos);
  registry.SetReload(true, 1797119809);
  std::string page = registry.Render();
  EXPECT_NE(page.find("\nkelvor_config_last_reload_successful 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nkelvor_config_last_reload_success_timestamp_seconds 1797119809\n"),
            std::string::npos)
      << page;
  registry.SetReload(false, 0);
  page = registry.Render();
  EXPECT_NE(page.find("\nkelvor_config_last_reload_successful 0\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nkelvor_config_last_reload_success_timestamp_seconds 1797119809\n"),
            std::string::npos)
      << page;
}

}  // namespace

namespace {

// The one label value of a state set that is 1 for device 1; "none" without
// series, "several" unless exactly one is 1.
std::string OneOf(const std::string& page, const std::string& name, const std::string& key) {
  const auto series = Select(ParseExposition(page), name, Device("1"));
  if (series.empty()) return "none";
  std::string one;
  for (const MetricSample& s : series) {
    if (s.value != 0 && (s.value != 1 || !one.empty())) return "several";
    if (s.value == 1) one = s.labels.at(key);
  }
  return one.empty() ? "several" : one;
}

// A device's state follows its calls on the runner's clock: starting until
// its first call ends, polling or failing after each, with the cause kept
// while it stays down; a restore moves no last success.
TEST(MetricsStates, FollowTheCallsAndARestoreMovesNoSuccess) {
  MetricsRegistry registry;
  DeviceMetrics& device = registry.Add({1, 7001, "10.0.0.5:502", "Fan \"B\""}, Seconds(15));
  const std::chrono::system_clock::time_point wall(std::chrono::seconds(1777883701));
  auto state = [&] { return OneOf(registry.Render(), "kelvor_device_state", "state"); };
  auto cause = [&] { return OneOf(registry.Render(), "kelvor_device_down_cause", "cause"); };
  auto value = [&](const char* name) {
    return ValueOf(ParseExposition(registry.Render()), name, Device("1"));
  };

  EXPECT_EQ(state(), "starting");
  EXPECT_EQ(cause(), "none");
  EXPECT_EQ(value("kelvor_device_up"), 0);
  EXPECT_EQ(value("kelvor_last_success_timestamp_seconds"), std::nullopt);
  EXPECT_EQ(value("kelvor_device_poll_interval_seconds"), 15);
  const auto info = Select(ParseExposition(registry.Render()), "kelvor_device_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].labels.at("name"), "Fan \"B\"");
  EXPECT_EQ(info[0].value, 1);

  device.EndPollingCall(true, Seconds(0.01), wall);
  EXPECT_EQ(state(), "polling");
  EXPECT_EQ(value("kelvor_device_up"), 1);
  EXPECT_EQ(value("kelvor_last_success_timestamp_seconds"), 1777883701);

  device.EndPollingCall(false, Seconds(0.5), wall + std::chrono::seconds(15));
  EXPECT_EQ(state(), "failing");
  EXPECT_EQ(cause(), "unknown");
  EXPECT_EQ(value("kelvor_device_up"), 0);
  device.SetCause(kelvor::metrics::DownCause::kRefused);
  device.EndPollingCall(false, Seconds(0.5), wall + std::chrono::seconds(30));
  EXPECT_EQ(cause(), "refused");
  const Record r = PatternRecord(7001, 1, boost::posix_time::second_clock::local_time());
  device.Stage(r.data());
  device.EndRestore();
  EXPECT_EQ(value("kelvor_last_success_timestamp_seconds"), 1777883701);
  EXPECT_EQ(state(), "failing");

  device.EndPollingCall(true, Seconds(0.01), wall + std::chrono::seconds(45));
  EXPECT_EQ(state(), "polling");
  EXPECT_EQ(cause(), "none");
  EXPECT_EQ(value("kelvor_last_success_timestamp_seconds"), 1777883746);
  // Down again: its cause is not the one of the last time.
  device.EndPollingCall(false, Seconds(0.5), wall + std::chrono::seconds(60));
  EXPECT_EQ(cause(), "unknown");

  MetricsRegistry left;
  left.Add({1, 7001, "10.0.0.5:502", ""}).LeaveOut();
  EXPECT_EQ(OneOf(left.Render(), "kelvor_device_state", "state"), "left_out");
  EXPECT_EQ(OneOf(left.Render(), "kelvor_device_down_cause", "cause"), "setup");
  EXPECT_EQ(ValueOf(ParseExposition(left.Render()), "kelvor_device_up", Device("1")), 0);
}

}  // namespace

namespace {

using kelvor::history::HistoryCounts;

// The history's series as a page shows them, by name and reason; empty when
// the page has none.
std::map<std::string, double> HistorySeries(const std::string& page) {
  std::map<std::string, double> found;
  for (const MetricSample& s : ParseExposition(page)) {
    if (s.name.rfind("kelvor_history_", 0) != 0) continue;
    const auto reason = s.labels.find("reason");
    found[s.name + (reason == s.labels.end() ? "" : "/" + reason->second)] = s.value;
  }
  return found;
}

// Each count goes to its own series, the three reasons always there; the
// series are on the page only while a history is.
TEST(MetricsHistory, EachCountHasItsSeriesWhileTheRunHasAHistory) {
  MetricsRegistry registry;
  registry.Add({1, 7001, "10.0.0.5:502", ""});
  EXPECT_TRUE(HistorySeries(registry.Render()).empty());

  HistoryCounts counts;
  registry.CountHistory([&counts] { return counts; });
  struct Case {
    HistoryCounts counts;
    std::map<std::string, double> series;
  };
  for (const Case& c : std::vector<Case>{
           {HistoryCounts{}, {{"kelvor_history_entries_stored_total", 0},
                              {"kelvor_history_entries_lost_total/queue_full", 0},
                              {"kelvor_history_entries_lost_total/write_failed", 0},
                              {"kelvor_history_entries_lost_total/refused", 0},
                              {"kelvor_history_storing", 0}}},
           {HistoryCounts{12, 3, 5, 9, 7, true},
            {{"kelvor_history_entries_stored_total", 12},
             {"kelvor_history_entries_lost_total/queue_full", 3},
             {"kelvor_history_entries_lost_total/write_failed", 5},
             {"kelvor_history_entries_lost_total/refused", 7},
             {"kelvor_history_storing", 1}}},
           // Writes fail (a full disk): not storing, whatever the file.
           {HistoryCounts{12, 3, 6, 9, 7, true, true},
            {{"kelvor_history_entries_stored_total", 12},
             {"kelvor_history_entries_lost_total/queue_full", 3},
             {"kelvor_history_entries_lost_total/write_failed", 6},
             {"kelvor_history_entries_lost_total/refused", 7},
             {"kelvor_history_storing", 0}}},
       }) {
    counts = c.counts;  // read at the render, not when the counts were handed over
    const std::string page = registry.Render();
    EXPECT_EQ(HistorySeries(page), c.series) << page;
    EXPECT_NE(page.find("# TYPE kelvor_history_entries_lost_total counter\n"), std::string::npos);
    EXPECT_NE(page.find("# TYPE kelvor_history_storing gauge\n"), std::string::npos);
  }
  registry.CountHistory({});
  EXPECT_TRUE(HistorySeries(registry.Render()).empty());
}

// The runner's link to a real store: its entries counted as they are
// committed, and nothing on the page once the link is gone (the store may
// go next) or when the run has no history.
TEST(MetricsHistory, ShowsARealStoreUntilTheLinkGoes) {
  kelvor::testing::ScratchDir dir;
  MetricsRegistry registry;
  { const kelvor::metrics::ShownHistory none(registry, nullptr); }
  EXPECT_TRUE(HistorySeries(registry.Render()).empty());

  kelvor::history::HistoryOptions options;
  options.message = [](const std::string&) {};
  const auto store = kelvor::history::HistoryStore::Open(dir / "history.db", options);
  {
    const kelvor::metrics::ShownHistory shown(registry, store.get());
    const unsigned char entry[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    store->Save(1, entry, sizeof entry);
    store->Save(2, entry, sizeof entry);
    // Committed by the writer thread: asked until both are in.
    std::map<std::string, double> series;
    ASSERT_TRUE(kelvor::testing::Eventually([&] {
      series = HistorySeries(registry.Render());
      return series["kelvor_history_entries_stored_total"] >= 2;
    })) << "stored: " << store->counts().stored;
    EXPECT_EQ(series["kelvor_history_entries_stored_total"], 2);
    EXPECT_EQ(series["kelvor_history_entries_lost_total/queue_full"], 0);
    EXPECT_EQ(series["kelvor_history_entries_lost_total/write_failed"], 0);
    EXPECT_EQ(series["kelvor_history_entries_lost_total/refused"], 0);
    EXPECT_EQ(series["kelvor_history_storing"], 1);
  }
  EXPECT_TRUE(HistorySeries(registry.Render()).empty());
}

// ---- the build and the runner's own process ----

TEST(MetricsBuild, InfoShowsItsLabelsOnceSet) {
  MetricsRegistry registry;
  EXPECT_TRUE(Select(ParseExposition(registry.Render()), "kelvor_build_info").empty());
  registry.SetBuildInfo("1.4.0", "8f2c\"e1", "3.1.10");
  const auto info = Select(ParseExposition(registry.Render()), "kelvor_build_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].value, 1);
  const std::map<std::string, std::string> labels{
      {"version", "1.4.0"}, {"revision", "8f2c\"e1"}, {"libmodbus", "3.1.10"}};
  EXPECT_EQ(info[0].labels, labels);
}

// Taken when the program starts, before any test: the process started
// before this.
const std::chrono::system_clock::time_point kProgramStart = std::chrono::system_clock::now();

double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessValue(const MetricsRegistry& registry, const std::string& name) {
  const auto found = Select(ParseExposition(registry.Render()), name);
  if (found.size() != 1) throw std::runtime_error(name + ": " + std::to_string(found.size()));
  return found[0].value;
}

// The series move with what this process does: descriptors opened, memory
// touched, CPU spent, its descriptor limit lowered. One thread only, so the
// counts are exact.
TEST(MetricsProcess, SeriesFollowThisProcess) {
  MetricsRegistry registry;
  auto value = [&](const char* name) { return ProcessValue(registry, name); };

  const double open_before = value("process_open_fds");
  std::vector<int> opened;
  for (int i = 0; i < 64; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(value("process_open_fds"), open_before + 64);
  for (const int fd : opened) ::close(fd);
  EXPECT_EQ(value("process_open_fds"), open_before);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(value("process_max_fds"), static_cast<double>(saved.rlim_cur));
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 777);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(value("process_max_fds"), static_cast<double>(lowered.rlim_cur));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  const double resident_before = value("process_resident_memory_bytes");
  const double virtual_before = value("process_virtual_memory_bytes");
  if (virtual_before == 0) {
    // qemu-user makes up /proc/self/stat with its memory and CPU fields 0:
    // no kernel shows a running process so.
    GTEST_SKIP() << "this /proc/self/stat shows no memory (an emulator's): memory and CPU time "
                    "are left unchecked";
  }
  constexpr std::size_t kTouched = 64 << 20;
  std::vector<char> memory(kTouched, 1);  // every page written
  const double resident = value("process_resident_memory_bytes");
  EXPECT_GE(resident - resident_before, 0.75 * kTouched);
  EXPECT_GE(value("process_virtual_memory_bytes") - virtual_before, kTouched);
  EXPECT_GE(value("process_virtual_memory_bytes"), resident);
  EXPECT_EQ(memory[kTouched / 2], 1);

  // The kernel counts CPU time in clock ticks (10 ms at most).
  const double spin_until = CpuSeconds() + 0.3;
  while (CpuSeconds() < spin_until) {
  }
  const double cpu = value("process_cpu_seconds_total");
  EXPECT_GE(cpu, spin_until - 0.05);
  EXPECT_LE(cpu, CpuSeconds() + 0.05);

  const double start = value("process_start_time_seconds");
  const double program_start =
      std::chrono::duration<double>(kProgramStart.time_since_epoch()).count();
  // Between the exec and the first static initializer; the boot time is
  // given to the second.
  EXPECT_LE(start, program_start + 1) << std::fixed << start << " " << program_start;
  EXPECT_GE(start, program_start - 60) << std::fixed << start << " " << program_start;
}

// The command name of /proc/PID/stat may hold spaces and parentheses.
TEST(MetricsProcess, ProcFilesAreReadPastTheCommandName) {
  using kelvor::metrics::ParseProcStat;
  const auto stat = ParseProcStat(
      "4242 (zkm) (host x) S 1 4242 4242 0 -1 4194560 812 0 3 0 250 130 0 0 20 0 9 0 123456 "
      "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->user_ticks, 250u);
  EXPECT_EQ(stat->system_ticks, 130u);
  EXPECT_EQ(stat->start_ticks, 123456u);
  EXPECT_EQ(stat->virtual_bytes, 104857600u);
  EXPECT_EQ(stat->resident_pages, 2560);
  EXPECT_FALSE(ParseProcStat("4242 (zkm-host) S 1 4242 4242 0 -1 4194560 812 0 3"));
  EXPECT_FALSE(ParseProcStat("4242 zkm-host S 1"));

  EXPECT_EQ(kelvor::metrics::ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1765600000\nprocesses 9\n"),
            1765600000);
  EXPECT_FALSE(kelvor::metrics::ParseBootTime("cpu  1 2 3\nprocesses 9\n"));
}

}  // namespace
