#include "decode/record_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "common/plural.h"
#include "modbus/kelvor_3_data.h"
#include "modbus/record_fields.h"
#include "modbus/register_map.h"

namespace kelvor::decode {

namespace {

void PrintTableHead(const std::string& path, std::size_t records, std::ostream& out) {
  out << path << ": " << common::Plural(records, "record", "records") << " of " << kRecordSize
      << " bytes; 32-bit values are shown as first register + 65536 x second\n";
}

// Record `r` (counting from 0) of the file.
void PrintTableRecord(std::size_t r, const unsigned char* record, std::ostream& out) {
  out << "\nrecord " << r + 1 << " (file bytes " << r * kRecordSize << ".."
      << (r + 1) * kRecordSize - 1 << ")\n";
  out << "  data id     " << RecordDataId(record) << "\n";
  out << "  time stamp  " << RecordTime(record) << "\n";
  PrintRecordUnits(record, "  ", out);
}

void PrintJsonRecord(std::size_t r, const unsigned char* record, std::ostream& out) {
  const std::optional<std::string> time = RecordStampText(record);
  out << (r == 0 ? "\n" : ",\n") << "  {\n    \"record\": " << r + 1
      << ",\n    \"data_id\": " << RecordDataId(record)
      << ",\n    \"time_stamp\": " << (time ? "\"" + *time + "\"" : std::string("null"))
      << ",\n    \"time_stamp_bytes\": [";
  for (std::size_t i = 0; i < kTimeStampSize; ++i) {
    out << (i == 0 ? "" : ", ") << unsigned{record[kTimeStampOffset + i]};
  }
  out << "],\n    \"units\": [";
  const Json::Value units = RecordUnitsJson(record);
  for (Json::ArrayIndex u = 0; u < units.size(); ++u) {
    out << (u == 0 ? "\n" : ",\n") << "      {\n        \"unit\": " << units[u]["unit"].asUInt()
        << ",\n        \"values\": [";
    const Json::Value& values = units[u]["values"];
    for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
      out << (i == 0 ? "\n" : ",\n") << "          {\"register\": " << values[i]["register"].asUInt()
          << ", \"bits\": " << values[i]["bits"].asUInt()
          << ", \"value\": " << values[i]["value"].asUInt() << "}";
    }
    out << "\n        ]\n      }";
  }
  out << "\n    ]\n  }";
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Reads a file whole records at a time, so that memory does not grow with it.
bool ReadRecords(int fd, std::size_t records,
                 const std::function<void(std::size_t, const unsigned char*)>& each) {
  constexpr std::size_t kChunk = 64;  // records per read
  std::vector<unsigned char> buffer(kChunk * kRecordSize);
  for (std::size_t r = 0; r < records;) {
    const std::size_t want = std::min(kChunk, records - r) * kRecordSize;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(fd, buffer.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file shrank
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < want / kRecordSize; ++i, ++r) {
      each(r, buffer.data() + i * kRecordSize);
    }
  }
  return true;
}

}  // namespace

void PrintRecordUnits(const unsigned char* record, const std::string& indent, std::ostream& out) {
  char line[64];
  for (std::size_t unit = 0; unit < kUnitCount; ++unit) {
    const std::size_t first = unit * ValuesPerUnit();
    const RegisterEntry& head = kRegisterMap[first];
    const RegisterEntry& tail = kRegisterMap[first + ValuesPerUnit() - 1];
    out << indent << "unit " << unit + 1 << ": registers " << head.start << ".."
        << tail.start + tail.count - 1 << ", record bytes " << head.offset << ".."
        << tail.offset + 2 * tail.count - 1 << "\n";
    out << indent << "  register  bits       value\n";
    for (std::size_t i = first; i < first + ValuesPerUnit(); ++i) {
      const RegisterEntry& e = kRegisterMap[i];
      std::snprintf(line, sizeof line, "  %8u  %4u  %10lu\n", unsigned{e.start}, 16u * e.count,
                    static_cast<unsigned long>(RecordValue(record, e)));
      out << indent << line;
    }
  }
}

Json::Value RecordUnitsJson(const unsigned char* record) {
  Json::Value units(Json::arrayValue);
  for (std::size_t unit = 0; unit < kUnitCount; ++unit) {
    Json::Value block(Json::objectValue);
    block["unit"] = static_cast<Json::UInt>(unit + 1);
    Json::Value& values = block["values"] = Json::Value(Json::arrayValue);
    const std::size_t first = unit * ValuesPerUnit();
    for (std::size_t i = first; i < first + ValuesPerUnit(); ++i) {
      const RegisterEntry& e = kRegisterMap[i];
      Json::Value value(Json::objectValue);
      value["register"] = static_cast<Json::UInt>(e.start);
      value["bits"] = static_cast<Json::UInt>(16u * e.count);
      value["value"] = static_cast<Json::UInt>(RecordValue(record, e));
      values.append(value);
    }
    units.append(std::move(block));
  }
  return units;
}

int DecodeRecordFile(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
  // Refused before opening: opening a FIFO would wait for a writer, and a
  // device or a folder has no records to count.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    err << "zkm-host: decode: " << path << " is a folder, not a record file\n";
    return 1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err << "zkm-host: decode: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const FileCloser closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err << "zkm-host: decode: " << path
        << " is not a regular file (a pipe, a device or a socket); decode reads a record file as "
           "--record-out writes it\n";
    return 1;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  if (size % kRecordSize != 0) {
    const std::size_t whole = size / kRecordSize;
    err << "zkm-host: decode: " << path << " holds " << size
        << " bytes, which is not a whole number of " << kRecordSize << "-byte records ("
        << common::Plural(whole, "record", "records") << " and " << size % kRecordSize
        << " bytes left over). A record file is what --record-out writes: records of "
        << kRecordSize << " bytes, one after another.\n";
    return 1;
  }
  const std::size_t records = size / kRecordSize;
  bool read_whole;
  if (json) {
    out << "[";
    read_whole = ReadRecords(fd, records, [&out](std::size_t r, const unsigned char* record) {
      PrintJsonRecord(r, record, out);
    });
    if (read_whole) out << (records == 0 ? "]\n" : "\n]\n");
  } else {
    PrintTableHead(path, records, out);
    read_whole = ReadRecords(fd, records, [&out](std::size_t r, const unsigned char* record) {
      PrintTableRecord(r, record, out);
    });
  }
  if (!read_whole) {
    out.flush();
    err << "zkm-host: decode: cannot read " << path
        << " to its end: a read failed, or the file shrank while it was read\n";
    return 1;
  }
  return 0;
}

}  // namespace kelvor::decode
