// The device history's figures (build/bench/kelvor-history-bench MODE ...):
//
//   generate DB N [DEVICES]   N entries of DEVICES devices (default 1000),
//                             written by the store's own code in large
//                             transactions (not by polling)
//   open DB                   HistoryStore::Open and every device's last
//                             entry: time and peak memory of this process
//   sustain DB SECONDS [DEVICES]
//                             DEVICES threads (default 1000), each saving one
//                             record a second: rows stored per second, rows
//                             dropped, and the longest Save call
//   flat DB SECONDS [THREADS] savers back to back: the writer's ceiling
//   records FILE MB           a record file of about MB megabytes
//
// Peak memory is VmHWM from /proc/self/status. `zkm-host decode` is measured
// from outside: /usr/bin/time -v zkm-host decode FILE >/dev/null.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "history/history_store.h"
#include "record/kelvor_3_data.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvor::history::HistoryDatabase;
using kelvor::history::HistoryOptions;
using kelvor::history::HistoryStore;

// Scans /proc/self/status for the VmHWM line and returns what follows the label, spacing and unit
// included, which is why callers print it straight after "peak memory" with no space; "?" when no
// such line is read.
std::string PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return line.substr(6);
  }
  return "?";
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Builds one record of kRecordSize bytes: data_id copied in host byte order at kHeaderOffset, the
// bytes from 4 up to the time stamp filled from seq, and a stamp whose last two bytes are seq's
// minute and second, e.g. seq 125 gives minute 2, second 5.
std::vector<unsigned char> Record(std::uint32_t data_id, std::uint32_t seq) {
  std::vector<unsigned char> r(kRecordSize);
  std::memcpy(r.data() + kHeaderOffset, &data_id, sizeof data_id);
  // Each byte is seq + i truncated to 8 bits, so consecutive records of a device differ in every
  // filler byte.
  for (std::size_t i = 4; i < kTimeStampOffset; ++i) r[i] = static_cast<unsigned char>(seq + i);
  const unsigned char stamp[kTimeStampSize] = {0xEA, 0x07, 12, 13, 10,
                                               static_cast<unsigned char>(seq / 60 % 60),
                                               static_cast<unsigned char>(seq % 60)};
  std::memcpy(r.data() + kTimeStampOffset, stamp, sizeof stamp);
  return r;
}

// Writes entries round-robin: entry i goes to device i % devices + 1 with sequence i / devices and
// a stored time one higher per full sweep of devices. With 1000 devices, entry 2500 goes to device
// 501, sequence 2, time base + 2.
int Generate(const std::string& path, std::uint64_t entries, unsigned devices) {
  const auto start = Clock::now();
  auto db = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
  db->Begin();
  for (std::uint64_t i = 0; i < entries; ++i) {
    const unsigned device = static_cast<unsigned>(i % devices) + 1;
    const auto r = Record(7000 + device, static_cast<std::uint32_t>(i / devices));
    db->Insert(device, r.data(), r.size(), 1'797'000'000 + static_cast<std::int64_t>(i / devices));
    // Commits after every 20,000th insert and opens the next transaction at once, so no
    // transaction holds more than 20,000 rows; the final Commit closes the last one, which is
    // empty when entries is a multiple of 20,000.
    if ((i + 1) % 20'000 == 0) {
      db->Commit();
      db->Begin();
    }
  }
  db->Commit();
  std::printf("generate: %llu entries of %u devices in %.1f s; database %.1f MB\n",
              static_cast<unsigned long long>(entries), devices, Seconds(start),
              db->FileBytes() / 1e6);
  return 0;
}

// The figure includes LastEntries as well as Open, and the device count printed is the size of
// what LastEntries returns.
int Open(const std::string& path) {
  const auto start = Clock::now();
  HistoryOptions options;
  options.max_bytes = 0;  // measure the open, not a trim
  auto store = HistoryStore::Open(path, options);
  const std::size_t devices = store->LastEntries().size();
  const double open_s = Seconds(start);
  std::printf("open: %zu devices' last entries in %.3f s; peak memory%s\n", devices, open_s,
              PeakMemory().c_str());
  return 0;
}

int Sustain(const std::string& path, int seconds, unsigned devices) {
  HistoryOptions options;
  options.message = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto store = HistoryStore::Open(path, options);
  std::atomic<long long> longest_save_ns{0};
  std::vector<std::thread> pollers;
  // Start lies 200 ms ahead, so the first due times fall after thread creation has begun; both
  // rates below are measured from this point, not from the call.
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  for (unsigned d = 1; d <= devices; ++d) {
    pollers.emplace_back([&, d] {
      // Each device at its own offset within the second, as pollers drift.
      auto next = start + std::chrono::microseconds(d * 1'000'000ull / devices);
      for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_until(next);
        const auto r = Record(7000 + d, static_cast<std::uint32_t>(i));
        const auto t0 = Clock::now();
        store->Save(d, r.data(), r.size());
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        // Lock-free maximum: on a failed exchange compare_exchange_weak reloads seen, and the loop
        // ends once the stored value is at least ns.
        long long seen = longest_save_ns.load();
        while (ns > seen && !longest_save_ns.compare_exchange_weak(seen, ns)) {
        }
        // The next due time advances from the previous due time, not from now, so a slow Save does
        // not shift later calls; if Save overran, sleep_until returns at once.
        next += std::chrono::seconds(1);
      }
    });
  }
  for (auto& t : pollers) t.join();
  // Offered rate uses the time until every poller finished; the stored rate uses the time through
  // Close as well, and counts are read after Close.
  const double saving_s = Seconds(start);
  store->Close();
  const double all_s = Seconds(start);
  const auto c = store->counts();
  std::printf(
      "sustain: %u devices x %d s: %llu stored, %llu dropped, %llu lost; %.0f rows/s offered, "
      "%.0f rows/s stored (close included); longest Save call %.1f us; peak memory%s\n",
      devices, seconds, static_cast<unsigned long long>(c.stored),
      static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.lost),
      devices * seconds / saving_s, c.stored / all_s, longest_save_ns.load() / 1000.0,
      PeakMemory().c_str());
  return 0;
}

// Savers run unpaced until the deadline, saver t saving as device t + 1; store messages are
// discarded.
int Flat(const std::string& path, int seconds, unsigned threads) {
  HistoryOptions options;
  options.message = [](const std::string&) {};
  options.drain_limit = std::chrono::milliseconds(0);
  auto store = HistoryStore::Open(path, options);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> savers;
  for (unsigned t = 0; t < threads; ++t) {
    savers.emplace_back([&, t] {
      for (std::uint32_t i = 0; Clock::now() < end; ++i) {
        const auto r = Record(7000 + t, i);
        store->Save(t + 1, r.data(), r.size());
      }
    });
  }
  for (auto& t : savers) t.join();
  // Stored count and elapsed time are both taken before Close, so rows written during Close are
  // not in the rate; dropped is read after Close.
  const std::uint64_t stored = store->counts().stored;
  const double s = Seconds(start);
  store->Close();
  std::printf("flat: %u savers for %d s: %.0f rows/s stored; %llu dropped (queue full)\n", threads,
              seconds, stored / s, static_cast<unsigned long long>(store->counts().dropped));
  return 0;
}

// The record count is rounded down, so the file is at most MB megabytes; returns 1 if opening or
// any write left the stream failed.
int Records(const std::string& path, std::uint64_t megabytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::uint64_t records = megabytes * 1'000'000 / kRecordSize;
  for (std::uint64_t i = 0; i < records; ++i) {
    const auto r = Record(7001, static_cast<std::uint32_t>(i));
    out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
  }
  std::printf("records: %llu records, %.1f MB\n", static_cast<unsigned long long>(records),
              records * kRecordSize / 1e6);
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] =
      "kelvor-history-bench generate DB N [DEVICES] | open DB | sustain DB SECONDS [DEVICES] | "
      "flat DB SECONDS [THREADS] | records FILE MB";
  std::vector<std::string> a;
  // Only operands are taken; the empty flag table makes ReadCommandLine refuse every option.
  const auto take = [&a](const kelvor::common::Argument& arg) {
    if (arg.kind != kelvor::common::Argument::Kind::kOperand) throw arg.Rejected();
    a.emplace_back(arg.text);
  };
  if (!bench::ReadCommandLine(argc, argv, kUsage, {}, take)) return 2;
  // The number at a[i], or `fallback` when there is none.
  const auto number = [&a](std::size_t i, std::uint64_t min, std::uint64_t max,
                           std::uint64_t fallback) {
    // The mode word a[0] is passed as the name that ParseUnsigned's error reports.
    return i < a.size() ? kelvor::common::ParseUnsigned(a[0], a[i], min, max, "a whole number")
                        : fallback;
  };
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  try {
    // Generate and the two timed modes need at least three operands and ignore any beyond those
    // they read, so their fallback for operand 2 is never used; open and records need an exact
    // count.
    if (a.size() >= 3 && a[0] == "generate") {
      return Generate(a[1], number(2, 0, kMost, 0),
                      static_cast<unsigned>(number(3, 1, kMost, 1000)));
    }
    if (a.size() == 2 && a[0] == "open") return Open(a[1]);
    if (a.size() >= 3 && a[0] == "sustain") {
      return Sustain(a[1], static_cast<int>(number(2, 1, 86'400, 10)),
                     static_cast<unsigned>(number(3, 1, 100'000, 1000)));
    }
    if (a.size() >= 3 && a[0] == "flat") {
      return Flat(a[1], static_cast<int>(number(2, 1, 86'400, 5)),
                  static_cast<unsigned>(number(3, 1, 100'000, 4)));
    }
    if (a.size() == 3 && a[0] == "records") return Records(a[1], number(2, 0, kMost, 1000));
  } catch (const kelvor::common::UsageError& e) {
    return bench::UsageFailure(kUsage, e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvor-history-bench: %s\n", e.what());
    return 1;
  }
  // Reached when no mode matched both its word and its operand count.
  std::fprintf(stderr, "usage: %s\n", kUsage);
  return 2;
}
