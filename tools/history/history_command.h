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
//   zkm-host history import OLD NEW
//     Converts the ZKMH log OLD into a new database NEW (history_import.h).
//
// Readers take no lock: a history can be listed while a run writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "history/history_store.h"

namespace zkm_host {

// A command line of `zkm-host history`, as runner/options.h reads it.
struct HistoryCommandOptions {
  enum class Action { kList, kImport } action = Action::kList;
  std::vector<std::string> files;      // kList: FILE; kImport: OLD and NEW
  HistoryFilter filter;                // kList
  std::optional<std::string> records;  // kList: --out RECORDS
  bool restored = true;                // kList: false with --no-restored
};

// Returns the exit status: 0 done, 1 a file problem (said on `err`).
int HistoryCommand(const HistoryCommandOptions& options, std::ostream& out, std::ostream& err);

// TIME of --since and --until: "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD" in
// local time, or epoch seconds; empty for anything else, 31 February too.
std::optional<std::int64_t> ParseHistoryTime(const std::string& text);

}  // namespace zkm_host
