// The history's path under a running store: the file deleted, moved aside or
// replaced by a backup (noticed, storing stopped, the file now at the path
// left as it is), and a folder where the WAL cannot be made (named as such).
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "history/history_store.h"
#include "tools/history_fixtures.h"

namespace {

using kelvor::testing::Counter;
using kelvor::testing::IntegrityCheck;
using kelvor::testing::MakeHistory;
using kelvor::testing::MakeRecord;
using kelvor::testing::Messages;
using kelvor::testing::ReadAll;
using kelvor::testing::ReadFile;
using kelvor::testing::RecordSeq;
using kelvor::testing::ScratchDir;
using kelvor::testing::SmallTmpfs;
using kelvor::history::HistoryOptions;
using kelvor::history::HistoryStore;
using kelvor::common::RunnerError;

// True whenever stat succeeds on the path, so a name bound to any file counts, and a missing name
// gives false.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(HistoryPath, AFileDeletedMovedOrReplacedIsNoticedAndLeftAsItIs) {
  // Each case pairs one change made to the history under the running store with the text its
  // message must carry after "history PATH: ".
  struct Case {
    const char* name;
    // Acts on the history at `path`; `backup` is a copy taken before the run.
    std::function<void(const std::string& path, const std::string& backup)> act;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); },
       "the file was deleted or moved while this run was writing it (the path names no file "
       "now)"},
      {"moved aside",
       [](const std::string& p, const std::string&) {
         // A failed ASSERT here returns from this lambda only, and the loop body then goes on to
         // check the store.
         ASSERT_EQ(::rename(p.c_str(), (p + ".moved").c_str()), 0);
       },
       "the file was deleted or moved while this run was writing it"},
      {"replaced by a backup",
       [](const std::string& p, const std::string& backup) {
         // The rename puts the backup's file at the path in one step, so the path never names no
         // file and the store can only notice that a different file is there.
         ASSERT_EQ(::rename(backup.c_str(), p.c_str()), 0);
       },
       "the path names another file now (the history was replaced or moved while this run was "
       "writing it); that file is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "history.db";
    const std::string backup = dir / "backup.db";
    // Twenty entries are written before the copy, so the backup holds exactly those twenty, and
    // its bytes are kept to prove that nothing writes into it later.
    MakeHistory(path, 20);
    std::filesystem::copy_file(path, backup);
    const std::string backup_bytes = ReadFile(backup);

    Messages messages;
    Counter stored;
    HistoryOptions options;
    options.message = messages.Sink();
    options.stored = [&stored](std::int64_t, unsigned int) { stored.Add(); };
    auto store = HistoryStore::Open(path, options);
    // Ten saves, seq 100 to 109; waiting for all ten to be stored before acting makes
    // counts.stored exactly 10.
    for (std::uint32_t seq = 100; seq < 110; ++seq) {
      const auto r = MakeRecord(1, seq);
      store->Save(1, r.data(), r.size());
    }
    ASSERT_TRUE(stored.WaitFor(10));
    c.act(path, backup);
    // The later saves start only after this message, so each of the five (seq 110 to 114) is
    // refused and none is stored.
    ASSERT_TRUE(messages.WaitFor("storing stopped"));
    EXPECT_FALSE(store->counts().storing);
    for (std::uint32_t seq = 110; seq < 115; ++seq) {
      const auto r = MakeRecord(1, seq);
      store->Save(1, r.data(), r.size());
    }
    store->Close();

    const auto counts = store->counts();
    EXPECT_EQ(counts.stored, 10u);
    EXPECT_EQ(counts.refused, 5u);
    // Each message must appear exactly once, however many saves followed the change.
    EXPECT_EQ(messages.Count("history " + path + ": " + c.says), 1u);
    EXPECT_EQ(messages.Count("; storing stopped, and this run's entries are refused from now on "
                             "(polling goes on). Restart zkm-host to keep a history at " +
                             path + " again"),
              1u);
    // Nothing of the run's is left at the path to be laid over what is there.
    EXPECT_FALSE(Exists(path + "-wal"));
    EXPECT_FALSE(Exists(path + "-shm"));
    if (std::string(c.name) == "deleted") {
      EXPECT_FALSE(Exists(path));
    } else if (std::string(c.name) == "moved aside") {
      EXPECT_FALSE(Exists(path));
      // 20 entries from MakeHistory plus the 10 stored give 30, and the last of them is seq 109.
      const auto rows = ReadAll(path + ".moved");  // every entry the run stored
      ASSERT_EQ(rows.size(), 30u);
      EXPECT_EQ(RecordSeq(rows.back().data), 109);
      EXPECT_EQ(IntegrityCheck(path + ".moved"), "ok");
    } else {
      // Equal bytes mean the store wrote nothing into the file that took the path, which still
      // holds its 20 entries.
      EXPECT_TRUE(ReadFile(path) == backup_bytes) << "the backup was written into";
      EXPECT_EQ(ReadAll(path).size(), 20u);
    }
  }
}

// A file bind-mounted over one of a file system mounted read-only: the file
// can be written, its folder cannot. Unmounted with the object.
class FileOnReadOnlyFolder {
 public:
  // Touches an empty file as the mount point, binds from's file over it and then remounts its
  // folder read-only; ready() is true only if both mounts succeed.
  FileOnReadOnlyFolder(const SmallTmpfs& from, const SmallTmpfs& folder, const std::string& name)
      : target_(folder / name) {
    { std::ofstream touch(target_); }
    // If the bind fails, bound_ and ready_ both stay false and the destructor unmounts nothing.
    if (::mount((from / name).c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    bound_ = true;
    const std::string dir = std::filesystem::path(target_).parent_path().string();
    // The remount covers the target's parent folder, so the bound file is still writable but no
    // new file can be created beside it.
    ready_ = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~FileOnReadOnlyFolder() {
    // The detach is done only for a bind this object made; MNT_DETACH lets it succeed even while
    // the mount is busy.
    if (bound_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool ready() const { return ready_; }

 private:
  std::string target_;
  bool bound_ = false;
  bool ready_ = false;
};

// What Open says in a child that runs as `uid` (none: as this process), or
// "opened" when it opens.
std::string OpenAs(const std::string& path, std::optional<uid_t> uid) {
  // The child writes what it said into out[1] and the parent reads it from out[0].
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // setgid comes before setuid because, once root is dropped, the group can no longer be
    // changed; a failed switch exits with nothing written, so the parent returns "".
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(3);
    std::string said = "opened";
    try {
      HistoryOptions options;
      options.message = [](const std::string&) {};
      // The opened store is a temporary, so only whether Open throws matters here.
      HistoryStore::Open(path, options);
    } catch (const RunnerError& e) {
      said = e.what();
    }
    if (::write(out[1], said.data(), said.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[512];
  // The parent's copy of the write end is closed above, so the read loop ends at EOF once the
  // child exits.
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

TEST(HistoryPath, AFolderWhereTheWalCannotBeMadeIsNamed) {
  // The part of the message that follows the system's error text, shared by both cases.
  const std::string tail =
      "; a history needs to write its journal (";
  {
    SCOPED_TRACE("read-only file system");
    // from holds the real history, and folder is the small tmpfs that is remounted read-only over
    // the bound file.
    SmallTmpfs from("20m"), folder("1m");
    if (!from.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << from.error();
    MakeHistory(from / "history.db", 10);
    FileOnReadOnlyFolder file(from, folder, "history.db");
    ASSERT_TRUE(file.ready()) << "cannot bind-mount the file or remount its folder read-only";
    const std::string path = folder / "history.db";
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const std::string said = OpenAs(path, std::nullopt);
    // rfind with position 0 equals 0 only when said starts with the expected text.
    EXPECT_EQ(said.rfind(path + ": cannot create " + path + "-wal in " + dir +
                             ": Read-only file system" + tail,
                         0),
              0u)
        << said;
    // The ten entries are still readable through from, so the refused Open left the file whole.
    EXPECT_EQ(ReadAll(from / "history.db").size(), 10u);
  }
  {
    SCOPED_TRACE("no permission");
    ScratchDir dir;
    const std::string folder = dir / "locked";
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/history.db";
    MakeHistory(path, 10);
    constexpr uid_t kNobody = 65534;
    // The child runs as kNobody and owns the file, so it may write it, while the folder's 0555
    // mode forbids it to create the -wal file.
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    // 0755 on the scratch folder lets the child pass through it to reach the locked folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const std::string said = OpenAs(path, kNobody);
    EXPECT_EQ(said.rfind(path + ": cannot create " + path + "-wal in " + folder +
                             ": Permission denied" + tail,
                         0),
              0u)
        << said;
    ::chmod(folder.c_str(), 0755);
  }
}

}  // namespace
