#include "decode/record_format.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "common/plural.h"
#include "common/record_file.h"
#include "record/kelvor_3_data.h"
#include "record/record_fields.h"
#include "record/register_map.h"

namespace kelvor::decode {

using common::RecordFile;
using common::RecordFileError;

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
  std::optional<RecordFile> file;
  try {
    file.emplace(path);
  } catch (const RecordFileError& e) {
    err << "zkm-host: decode: ";
    switch (e.reason()) {
      case RecordFileError::Reason::kCannotOpen:
        err << "cannot read " << path << ": " << std::strerror(e.error_number()) << "\n";
        break;
      case RecordFileError::Reason::kFolder:
        err << e.what() << "\n";
        break;
      case RecordFileError::Reason::kNotRegular:
        err << e.what() << "; decode reads a record file as --record-out writes it\n";
        break;
    }
    return 1;
  }
  const std::size_t size = static_cast<std::size_t>(file->size());
  if (!file->whole()) {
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
    read_whole = file->Read(0, records, [&out](std::size_t r, const unsigned char* record) {
      PrintJsonRecord(r, record, out);
    });
    if (read_whole) out << (records == 0 ? "]\n" : "\n]\n");
  } else {
    PrintTableHead(path, records, out);
    read_whole = file->Read(0, records, [&out](std::size_t r, const unsigned char* record) {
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
