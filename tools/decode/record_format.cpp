/*
 * Prints a file of fixed-size records either as a text table or as a JSON array, optionally with
 * the values a register names file names. DecodeRecordFile reads the names file, opens the record
 * file and refuses one that is not a whole number of records. It then streams each record through
 * RecordFile::Read into the table or JSON printer for that record. Both printers build on the
 * named-value and unit-block functions, which the header also offers to other pages. Every failure
 * is written to `err` and gives status 1.
 */
#include "decode/record_format.h"

#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/plural.h"
#include "common/record_file.h"
#include "record/kelvor_3_data.h"
#include "record/record_fields.h"
#include "record/register_map.h"

namespace kelvor::decode {

using common::RecordFile;
using common::RecordFileError;

namespace {

// `records` is size / kRecordSize, already checked to leave no remainder.
void PrintTableHead(const std::string& path, std::size_t records, std::ostream& out) {
  out << path << ": " << common::Plural(records, "record", "records") << " of " << kRecordSize
      << " bytes; 32-bit values are shown as first register + 65536 x second\n";
}

// Record `r` (counting from 0) of the file.
void PrintTableRecord(std::size_t r, const unsigned char* record,
                      const names::RegisterNames* names, std::ostream& out) {
  // The byte range is inclusive: r = 1 covers bytes kRecordSize to 2 * kRecordSize - 1.
  out << "\nrecord " << r + 1 << " (file bytes " << r * kRecordSize << ".."
      << (r + 1) * kRecordSize - 1 << ")\n";
  out << "  data id     " << RecordDataId(record) << "\n";
  out << "  time stamp  " << RecordTime(record) << "\n";
  // With no names file, `names` is null and only the unit blocks follow the header fields.
  if (names) PrintNamedValues(*names, record, "  ", out);
  PrintRecordUnits(record, "  ", out);
}

// Characters, not bytes: the columns of a name in any script line up.
std::size_t Width(const std::string& text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes (10xxxxxx) are not counted, so "°C" is three bytes but width 2.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string Padded(const std::string& text, std::size_t width) {
  const std::size_t w = Width(text);
  // Text already at or past `width` is returned whole, never cut, and that row's later columns
  // shift right.
  return w >= width ? text : text + std::string(width - w, ' ');
}

void PrintJsonRecord(std::size_t r, const unsigned char* record,
                     const names::RegisterNames* names, std::ostream& out) {
  // With no time in the stamp this is empty and "time_stamp" becomes null, while the raw stamp
  // bytes are still listed.
  const std::optional<std::string> time = RecordStampText(record);
  // The separator depends on r being 0 for the first record, so the opening "[" from
  // DecodeRecordFile and these pieces form one valid array.
  out << (r == 0 ? "\n" : ",\n") << "  {\n    \"record\": " << r + 1
      << ",\n    \"data_id\": " << RecordDataId(record)
      << ",\n    \"time_stamp\": " << (time ? "\"" + *time + "\"" : std::string("null"))
      << ",\n    \"time_stamp_bytes\": [";
  for (std::size_t i = 0; i < kTimeStampSize; ++i) {
    // unsigned{} makes each byte print as a number rather than as a character.
    out << (i == 0 ? "" : ", ") << unsigned{record[kTimeStampOffset + i]};
  }
  out << "]";
  if (names) {
    Json::StreamWriterBuilder writer;
    // An empty indentation makes jsoncpp write each named value on one line, placed here by hand.
    writer["indentation"] = "";
    // emitUTF8 keeps a unit such as "°C" as it is instead of escaping it.
    writer["emitUTF8"] = true;
    writer["precision"] = 12;  // as the values are rounded
    const Json::Value values = NamedValuesJson(*names, record);
    out << ",\n    \"named_values\": [";
    for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
      out << (i == 0 ? "\n      " : ",\n      ") << Json::writeString(writer, values[i]);
    }
    // With no named values the array stays "[]" on the same line.
    out << (values.empty() ? "]" : "\n    ]");
  }
  out << ",\n    \"units\": [";
  const Json::Value units = RecordUnitsJson(record);
  for (Json::ArrayIndex u = 0; u < units.size(); ++u) {
    // The unit blocks come from RecordUnitsJson and are laid out here by hand, one value object
    // per line.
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

void PrintNamedValues(const names::RegisterNames& names, const unsigned char* record,
                      const std::string& indent, std::ostream& out) {
  // The starting widths are the lengths of the "name" and "value" headings, so the heading is
  // never wider than its column.
  std::size_t name_width = 4, value_width = 5;
  std::vector<std::string> values;
  for (const names::NamedValue& v : names.values) {
    // The value texts are built in a first pass so the column width is known, then reused by the
    // same index in the second pass.
    values.push_back(names::ValueText(names::ScaledValue(record, v)) +
                     (v.unit.empty() ? "" : " " + v.unit));
    name_width = std::max(name_width, Width(v.name));
    value_width = std::max(value_width, Width(values.back()));
  }
  out << indent << "named values (" << names.file << "): raw x scale + offset\n";
  out << indent << "  " << Padded("name", name_width) << "  " << Padded("value", value_width)
      << "  register  bits         raw\n";
  char tail[48];
  for (std::size_t i = 0; i < names.values.size(); ++i) {
    const names::NamedValue& v = names.values[i];
    // The fixed widths line register, bits and raw up under the "register  bits         raw"
    // heading.
    std::snprintf(tail, sizeof tail, "  %8u  %4u  %10lld\n", unsigned{v.reg}, v.bits,
                  static_cast<long long>(names::RawValue(record, v)));
    out << indent << "  " << Padded(v.name, name_width) << "  " << Padded(values[i], value_width)
        << tail;
  }
}

Json::Value NamedValuesJson(const names::RegisterNames& names, const unsigned char* record) {
  Json::Value all(Json::arrayValue);
  for (const names::NamedValue& v : names.values) {
    Json::Value one(Json::objectValue);
    one["name"] = v.name;
    const double value = names::ScaledValue(record, v);
    // JSON has no NaN or infinity, so a value that is not finite becomes null.
    one["value"] = std::isfinite(value) ? Json::Value(value) : Json::Value();
    one["unit"] = v.unit;
    one["register"] = static_cast<Json::UInt>(v.reg);
    // The raw value is written as a signed 64-bit number.
    one["raw"] = static_cast<Json::Int64>(names::RawValue(record, v));
    all.append(std::move(one));
  }
  return all;
}

void PrintRecordUnits(const unsigned char* record, const std::string& indent, std::ostream& out) {
  char line[64];
  for (std::size_t unit = 0; unit < kUnitCount; ++unit) {
    // kRegisterMap holds ValuesPerUnit() entries for each unit, one unit after another, so unit u
    // starts at u * ValuesPerUnit().
    const std::size_t first = unit * ValuesPerUnit();
    const RegisterEntry& head = kRegisterMap[first];
    const RegisterEntry& tail = kRegisterMap[first + ValuesPerUnit() - 1];
    // Each register is two record bytes, so a last entry at offset 100 with count 2 ends the block
    // at byte 103.
    out << indent << "unit " << unit + 1 << ": registers " << head.start << ".."
        << tail.start + tail.count - 1 << ", record bytes " << head.offset << ".."
        << tail.offset + 2 * tail.count - 1 << "\n";
    out << indent << "  register  bits       value\n";
    for (std::size_t i = first; i < first + ValuesPerUnit(); ++i) {
      const RegisterEntry& e = kRegisterMap[i];
      // The bits are 16 per register, so an entry of two registers is shown as 32 bits.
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
    // `values` refers into `block`, which is moved into `units` only after the loop, so the
    // reference stays valid while it is filled.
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

int DecodeRecordFile(const std::string& path, bool json, const std::string& names_file,
                     std::ostream& out, std::ostream& err) {
  // The names are held here and passed down as a raw pointer that is null when no names file is
  // given.
  std::shared_ptr<const names::RegisterNames> read_names;
  if (!names_file.empty()) {
    try {
      read_names = names::ReadRegisterNames(names_file);
    } catch (const common::RunnerError& e) {
      err << "zkm-host: decode: " << e.what() << "\n";
      return 1;
    }
  }
  const names::RegisterNames* names = read_names.get();
  // The optional lets a failed constructor be caught here without an unopened RecordFile ever
  // existing.
  std::optional<RecordFile> file;
  try {
    file.emplace(path);
  } catch (const RecordFileError& e) {
    err << "zkm-host: decode: ";
    switch (e.reason()) {
      case RecordFileError::Reason::kCannotOpen:
        // For an open failure the error carries errno, which is shown as text.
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
    // A size of 2 * kRecordSize + 42 is reported as "2 records and 42 bytes left over".
    const std::size_t whole = size / kRecordSize;
    err << "zkm-host: decode: " << path << " holds " << size
        << " bytes, which is not a whole number of " << kRecordSize << "-byte records ("
        << common::Plural(whole, "record", "records") << " and " << size % kRecordSize
        << " bytes left over). A record file is what --record-out writes: records of "
        << kRecordSize << " bytes, one after another.\n";
    return 1;
  }
  // An empty file gives 0 records: the table shows only its header line, and JSON shows "[]".
  const std::size_t records = size / kRecordSize;
  bool read_whole;
  if (json) {
    out << "[";
    // Read returns false when a read fails or the file shrinks; the records already printed stay
    // in `out`.
    read_whole = file->Read(0, records, [&](std::size_t r, const unsigned char* record) {
      PrintJsonRecord(r, record, names, out);
    });
    // The closing bracket is written only after a full read, so a cut-short JSON listing is left
    // unclosed.
    if (read_whole) out << (records == 0 ? "]\n" : "\n]\n");
  } else {
    PrintTableHead(path, records, out);
    read_whole = file->Read(0, records, [&](std::size_t r, const unsigned char* record) {
      PrintTableRecord(r, record, names, out);
    });
  }
  if (!read_whole) {
    // The flush puts the listing printed so far ahead of the error line when both streams go to
    // one terminal.
    out.flush();
    err << "zkm-host: decode: cannot read " << path
        << " to its end: a read failed, or the file shrank while it was read\n";
    return 1;
  }
  return 0;
}

}  // namespace kelvor::decode
