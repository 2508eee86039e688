// `zkm-host history import OLD NEW`: a history in the format of earlier
// versions, a flat file, converted into a database. The flat file is a
// sequence of entries, each
//   4 bytes  "ZKMH"
//   4 bytes  device number, unsigned, little-endian
//   4 bytes  length N of the saved data, unsigned, little-endian
//   N bytes  the data the device saved (for kelvor_3 one 1579-byte record)
// Nothing writes it any more; the import reads it as damage left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace kelvor::history {

inline constexpr char kOldHistoryMagic[4] = {'Z', 'K', 'M', 'H'};
inline constexpr std::size_t kOldHistoryHeaderSize = 12;
// The longest data of an entry: what the old reader allowed.
inline constexpr std::uint32_t kOldMaxEntryLength = 16u << 20;

// Converts the flat history `old_path` into a new database `new_path`, every
// whole entry in its order, each with its checksum. An entry cut short or
// damaged is skipped up to the next "ZKMH" that starts a plausible entry,
// and reported on `out` with its place in the file, as is the count
// imported. Throws RunnerError when OLD cannot be read or holds no entry at
// all, or NEW exists or cannot be written.
//
// The database is built under a name of its own in NEW's folder,
// ".NEW.import-XXXXXX", and renamed to NEW once every entry is committed and
// the file synced: NEW exists only whole, a runner never takes a part of an
// import for the history. A failure removes the temporary file, and so do
// SIGINT, SIGTERM and SIGHUP while the import runs (the process then ends by
// the signal); SIGKILL or a crash leaves it, never NEW. Returns 0.
int ImportHistory(const std::string& old_path, const std::string& new_path, std::ostream& out);

}  // namespace kelvor::history
