// `zkm-host history`: reading a device history back, and converting a
// history in the old ZKMH format into a database.
//
//   zkm-host history FILE [--device N] [--since TIME] [--until TIME] [--out RECORDS]
//     Lists the entries of FILE in the order they were saved: id, device,
//     data id, the record's time stamp, saved at. With --out, writes the
//     entries that are 1579-byte records to RECORDS instead (a new file, or
//     one emptied first), one after another, for `zkm-host decode` and
//     `kelvor-sim --serve-record`. TIME is compared with the time the entry
//     was saved: "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD" in local time, or
//     epoch seconds. --since and --until take the entries saved at or
//     after, at or before it.
//   zkm-host history import OLD NEW
//     Converts a ZKMH log OLD into a new database NEW, every whole entry in
//     its order. An entry cut short or damaged is skipped up to the next
//     "ZKMH" that starts a plausible entry, and reported.
//
// Readers take no lock: a history can be listed while a run writes it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zkm_host {

// `args` are the words after "history". Returns the exit status: 0 done,
// 1 a file problem (said on `err`), 2 a bad command line.
int HistoryCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage lines, for zkm-host --help.
extern const char* const kHistoryUsage;

}  // namespace zkm_host
