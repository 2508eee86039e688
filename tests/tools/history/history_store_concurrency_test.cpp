// The history store's writer thread against polling threads: many savers at
// once, a writer held up (Save drops, never waits), and Close within its
// time limit. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "history/history_store.h"
#include "tools/history_fixtures.h"

namespace {

using kelvor::testing::ScratchDir;
using kelvor::testing::MakeRecord;
using kelvor::testing::Messages;
using kelvor::testing::RecordSeq;
using kelvor::history::HistoryDatabase;
using kelvor::history::HistoryOptions;
using kelvor::history::HistoryRow;
using kelvor::history::HistoryStore;

TEST(HistoryStoreThreads, ManySaversEachKeepTheirOrder) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  constexpr unsigned kThreads = 8;
  constexpr std::uint32_t kEach = 250;
  HistoryOptions options;
  options.queue_limit = kThreads * kEach;
  options.drain_limit = std::chrono::seconds(120);
  auto store = HistoryStore::Open(path, options);
  std::vector<std::thread> savers;
  for (unsigned device = 1; device <= kThreads; ++device) {
    savers.emplace_back([&store, device] {
      for (std::uint32_t seq = 0; seq < kEach; ++seq) {
        const auto r = MakeRecord(device, seq);
        store->Save(device, r.data(), r.size());
      }
    });
  }
  for (auto& t : savers) t.join();
  store->Close();
  EXPECT_EQ(store->counts().stored, kThreads * kEach);
  EXPECT_EQ(store->counts().dropped, 0u);

  std::map<unsigned int, long long> next;
  HistoryDatabase::Open(path, HistoryDatabase::Mode::kRead)->ForEach({}, [&](const HistoryRow& r) {
    EXPECT_EQ(RecordSeq(r.data), next[r.device]++) << "device " << r.device;
  });
  for (unsigned device = 1; device <= kThreads; ++device) EXPECT_EQ(next[device], kEach);
  const auto last = HistoryStore::Open(path, {})->LastEntries();
  for (unsigned device = 1; device <= kThreads; ++device) {
    EXPECT_EQ(RecordSeq(last.at(device)), kEach - 1);
  }
}

// The writer is held inside its first commit: Save goes on returning, keeps
// what the queue holds and drops the rest, said once; Close stores what is
// queued, or drops it once its time is up.
TEST(HistoryStoreThreads, HeldUpWriterDropsInsteadOfBlocking) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Messages messages;
  HistoryOptions options;
  options.queue_limit = 8;
  options.drain_limit = std::chrono::seconds(120);
  options.message = messages.Sink();
  bool first = true;
  options.stored = [&](std::int64_t, unsigned int) {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  };
  auto store = HistoryStore::Open(path, options);
  const auto r = MakeRecord(1, 0);
  store->Save(1, r.data(), r.size());
  entered.get_future().wait();
  for (std::uint32_t seq = 1; seq <= 100; ++seq) {
    const auto more = MakeRecord(1, seq);
    store->Save(1, more.data(), more.size());
  }
  EXPECT_EQ(store->counts().dropped, 100u - 8u);
  release.set_value();
  store->Close();
  const auto counts = store->counts();
  EXPECT_EQ(counts.stored, 9u);
  EXPECT_EQ(counts.dropped, 92u);
  EXPECT_EQ(messages.Count("entries come faster than they can be stored; 92 dropped so far"), 1u);
  EXPECT_EQ(messages.Count("history " + path + ": 9 entries stored in this run, 92 dropped"), 1u);
}

TEST(HistoryStoreThreads, CloseDropsWhatItHasNoTimeFor) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  HistoryOptions options;
  options.queue_limit = ~std::size_t{0};  // only a closing store drops
  options.drain_limit = std::chrono::milliseconds(0);
  options.message = [](const std::string&) {};
  bool first = true;
  options.stored = [&](std::int64_t, unsigned int) {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  };
  auto store = HistoryStore::Open(path, options);
  const unsigned char entry[1] = {0};
  store->Save(1, entry, 1);
  entered.get_future().wait();
  std::thread closer([&] { store->Close(); });
  // Queued until Close begins; the first one refused shows that it has.
  std::uint64_t queued = 0;
  for (; store->counts().dropped == 0; ++queued) store->Save(1, entry, 1);
  release.set_value();
  closer.join();
  EXPECT_EQ(store->counts().stored, 1u);
  EXPECT_EQ(store->counts().dropped, queued);  // the refused one and every queued one
}

}  // namespace
