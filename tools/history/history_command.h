// `zkm-host history`: reading a device history back, and converting a
// history in the old ZKMH format into a database.
//
//   zkm-host history FILE [--device N] [--since TIME] [--until TIME] [--no-restored]
//                         [--out RECORDS]
//     Lists the entries of FILE in the order they were saved: id, device,
//     data id, the record's time stamp, saved at, and "restored from entry N"
//     after an entry that is the restore of entry N. With --out, writes the
//     entries that are 1579-byte records to RECORDS instead (a new file, or
//     one emptied first), one after another, for `zkm-host decode` and
//     `kelvor-sim --serve-record`. TIME is compared with the time the entry
//     was saved: "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD" in local time, or
//     epoch seconds. --since and --until take the entries saved at or
//     after, at or before it; --no-restored leaves the restores out of both.
//     An entry whose data does not match its checksum is neither listed nor
//     written: each is named on the error stream and the status is 1.
//   zkm-host history import OLD NEW
//     Converts the ZKMH log OLD into a new database NEW (history_import.h).
//
// Readers take no lock: a history can be listed while a run writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_store.h"

namespace kelvor::history {

// A command line of `zkm-host history`, as runner/options.h reads it.
struct HistoryCommandOptions {
  enum class Action { kList, kImport } action = Action::kList;
  std::vector<std::string> files;      // kList: FILE; kImport: OLD and NEW
  HistoryFilter filter;                // kList
  std::optional<std::string> records;  // kList: --out RECORDS
  bool restored = true;                // kList: false with --no-restored
};

// Returns the exit status: 0 done, 1 a file problem or entries left out
// because their data does not match its checksum (said on `err`).
int HistoryCommand(const HistoryCommandOptions& options, std::ostream& out, std::ostream& err);

// The latest TIME taken: 9999-12-31 23:59:59 UTC.
inline constexpr std::int64_t kLatestHistoryTime = 253'402'300'799;

// TIME of --since and --until: "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD" in
// local time (years 1970 to 9999, a day its month has, a time the clock
// shows), or epoch seconds up to kLatestHistoryTime. Throws UsageError
// naming `option` and what it expects for anything else.
std::int64_t ReadHistoryTime(std::string_view option, std::string_view text);

// Throws UsageError when --since is later than --until: nothing could match.
void CheckHistoryFilter(const HistoryFilter& filter);

}  // namespace kelvor::history
