/*
 * Decodes a file of fixed-size records, as --record-out writes them, into a text table or JSON.
 * DecodeRecordFile checks and reads the whole file, then hands its bytes to PrintTable or
 * PrintJson. Both walk each record unit by unit through kRegisterMap, ValuesPerUnit entries per
 * unit. They read values through RecordValue and the time stamp through StampIsTime, showing raw
 * bytes when the stamp is not a time.
 */
#include "record_format.h"

#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "kelvor_3_data.h"
#include "register_map.h"
#include "zkm_ttime.h"

namespace zkm_host {

namespace {

// memcpy keeps the two-byte read legal at any offset, odd ones included.
std::uint16_t Word(const unsigned char* record, std::size_t offset) {
  std::uint16_t w;
  std::memcpy(&w, record + offset, sizeof w);  // the processor's byte order, as placed
  return w;
}

// The separator goes only between bytes: the bytes 0A and FF with " " give "0A FF"; hex holds two
// digits and the terminator.
std::string StampBytes(const unsigned char* record, const char* separator) {
  std::string text;
  char hex[4];
  for (std::size_t i = 0; i < kTimeStampSize; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", record[kTimeStampOffset + i]);
    if (i > 0) text += separator;
    text += hex;
  }
  return text;
}

// On a special ptime (not a date) it returns false and leaves text untouched.
bool StampIsTime(const unsigned char* record, std::string& text) {
  std::uint8_t bytes[kTimeStampSize];
  std::memcpy(bytes, record + kTimeStampOffset, sizeof bytes);
  const boost::posix_time::ptime t = ttime_to_ptime(bytes);
  if (t.is_special()) return false;
  text = boost::posix_time::to_iso_extended_string(t);
  // The ISO form is "YYYY-MM-DDTHH:MM:SS", so index 10 is the T, which becomes a space.
  text[10] = ' ';
  return true;
}

void PrintTable(const std::string& path, const std::vector<unsigned char>& bytes,
                std::ostream& out) {
  // DecodeRecordFile has already rejected sizes that are not a whole number of records.
  const std::size_t records = bytes.size() / kRecordSize;
  out << path << ": " << records << (records == 1 ? " record" : " records") << " of " << kRecordSize
      << " bytes; 32-bit values are shown as first register + 65536 x second\n";
  char line[64];
  for (std::size_t r = 0; r < records; ++r) {
    const unsigned char* record = bytes.data() + r * kRecordSize;
    out << "\nrecord " << r + 1 << " (file bytes " << r * kRecordSize << ".."
        << (r + 1) * kRecordSize - 1 << ")\n";
    out << "  data id     " << RecordDataId(record) << "\n";
    out << "  time stamp  " << RecordTime(record) << "\n";
    for (std::size_t unit = 0; unit < kUnitCount; ++unit) {
      // Units lie one after another in kRegisterMap, so unit u's entries start at u times
      // ValuesPerUnit.
      const std::size_t first = unit * ValuesPerUnit();
      const RegisterEntry& head = kRegisterMap[first];
      const RegisterEntry& tail = kRegisterMap[first + ValuesPerUnit() - 1];
      // Ranges end at start + count - 1 because a 32-bit entry spans two registers and four bytes:
      // a tail at offset 100 with count 2 ends at byte 103.
      out << "  unit " << unit + 1 << ": registers " << head.start << ".."
          << tail.start + tail.count - 1 << ", record bytes " << head.offset << ".."
          << tail.offset + 2 * tail.count - 1 << "\n";
      out << "    register  bits       value\n";
      for (std::size_t i = first; i < first + ValuesPerUnit(); ++i) {
        const RegisterEntry& e = kRegisterMap[i];
        std::snprintf(line, sizeof line, "    %8u  %4u  %10lu\n", unsigned{e.start}, 16u * e.count,
                      static_cast<unsigned long>(RecordValue(record, e)));
        out << line;
      }
    }
  }
}

void PrintJson(const std::vector<unsigned char>& bytes, std::ostream& out) {
  const std::size_t records = bytes.size() / kRecordSize;
  out << "[";
  for (std::size_t r = 0; r < records; ++r) {
    const unsigned char* record = bytes.data() + r * kRecordSize;
    std::string time;
    const bool is_time = StampIsTime(record, time);
    // A comma goes before each record after the first, so the array never has a trailing comma.
    out << (r == 0 ? "\n" : ",\n") << "  {\n    \"record\": " << r + 1
        << ",\n    \"data_id\": " << RecordDataId(record)
        << ",\n    \"time_stamp\": " << (is_time ? "\"" + time + "\"" : std::string("null"))
        << ",\n    \"time_stamp_bytes\": [";
    for (std::size_t i = 0; i < kTimeStampSize; ++i) {
      out << (i == 0 ? "" : ", ") << unsigned{record[kTimeStampOffset + i]};
    }
    out << "],\n    \"units\": [";
    for (std::size_t unit = 0; unit < kUnitCount; ++unit) {
      out << (unit == 0 ? "\n" : ",\n") << "      {\n        \"unit\": " << unit + 1
          << ",\n        \"values\": [";
      const std::size_t first = unit * ValuesPerUnit();
      for (std::size_t i = first; i < first + ValuesPerUnit(); ++i) {
        const RegisterEntry& e = kRegisterMap[i];
        out << (i == first ? "\n" : ",\n") << "          {\"register\": " << e.start
            << ", \"bits\": " << 16 * e.count << ", \"value\": " << RecordValue(record, e) << "}";
      }
      out << "\n        ]\n      }";
    }
    out << "\n    ]\n  }";
  }
  // An empty file yields "[]".
  out << (records == 0 ? "]\n" : "\n]\n");
}

}  // namespace

std::uint32_t RecordDataId(const unsigned char* record) {
  std::uint32_t id;
  std::memcpy(&id, record + kHeaderOffset, sizeof id);
  return id;
}

std::string RecordTime(const unsigned char* record) {
  std::string text;
  if (StampIsTime(record, text)) return text;
  return "not a time (" + StampBytes(record, " ") + ")";
}

// Words 5 and 2 with count 2 give 5 + 65536 x 2 = 131077; any other count reads the first word
// only.
std::uint32_t RecordValue(const unsigned char* record, const RegisterEntry& e) {
  std::uint32_t v = Word(record, e.offset);
  if (e.count == 2) v += 65536u * Word(record, e.offset + 2u);
  return v;
}

int DecodeRecordFile(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
  // A failed stat is not reported here; the open just below then fails and reports errno.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    err << "zkm-host: decode: " << path << " is a folder, not a record file\n";
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "zkm-host: decode: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // The extra parentheses keep this from parsing as a function declaration.
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  // Only bad() signals a read error, since reaching the end of the file is the normal way out.
  if (in.bad()) {
    err << "zkm-host: decode: cannot read " << path << "\n";
    return 1;
  }
  // A file of two records plus three bytes is rejected as 2 records and 3 bytes left over.
  if (bytes.size() % kRecordSize != 0) {
    const std::size_t whole = bytes.size() / kRecordSize;
    err << "zkm-host: decode: " << path << " holds " << bytes.size()
        << " bytes, which is not a whole number of " << kRecordSize << "-byte records (" << whole
        << (whole == 1 ? " record" : " records") << " and " << bytes.size() % kRecordSize
        << " bytes left over). A record file is what --record-out writes: records of "
        << kRecordSize << " bytes, one after another.\n";
    return 1;
  }
  if (json) {
    PrintJson(bytes, out);
  } else {
    PrintTable(path, bytes, out);
  }
  return 0;
}

}  // namespace zkm_host
