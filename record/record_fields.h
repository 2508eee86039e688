// Reading a record's fields back from its bytes, for whatever shows, stores
// or serves records: the header's data id, the time stamp as text or as Unix
// time, and the words of the registers. The device never reads them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "record/kelvor_3_data.h"
#include "record/register_map.h"
#include "zkm_ttime.h"

// The data id in the header.
inline std::uint32_t RecordDataId(const unsigned char* record) {
  std::uint32_t id;
  std::memcpy(&id, record + kHeaderOffset, sizeof id);
  return id;
}

// The two bytes at `offset`, in the processor's byte order, as placed.
inline std::uint16_t RecordWord(const unsigned char* record, std::size_t offset) {
  std::uint16_t word;
  std::memcpy(&word, record + offset, sizeof word);
  return word;
}

// The word of holding register `reg` (kFirstRegister..kLastRegister).
inline std::uint16_t RecordRegister(const unsigned char* record, std::uint16_t reg) {
  return RecordWord(record, offsetof(kelvor_3_Data_t, unit) + 2u * (reg - kFirstRegister));
}

// The value at one register map entry: a 16-bit value unsigned, a 32-bit one
// as first register + 65536 x second.
inline std::uint32_t RecordValue(const unsigned char* record, const RegisterEntry& entry) {
  std::uint32_t value = RecordWord(record, entry.offset);
  if (entry.count == 2) value += 65536u * RecordWord(record, entry.offset + 2u);
  return value;
}

// The time stamp as the host wrote it, a local time; empty when its bytes
// are not a time.
inline std::optional<boost::posix_time::ptime> RecordStamp(const unsigned char* record) {
  std::uint8_t bytes[kTimeStampSize];
  std::memcpy(bytes, record + kTimeStampOffset, sizeof bytes);
  const boost::posix_time::ptime stamp = ttime_to_ptime(bytes);
  if (stamp.is_special()) return std::nullopt;
  return stamp;
}

// "YYYY-MM-DD hh:mm:ss"; empty when the stamp is not a time.
inline std::optional<std::string> RecordStampText(const unsigned char* record) {
  const auto stamp = RecordStamp(record);
  if (!stamp) return std::nullopt;
  // Boost's ISO text with a space for its 'T', written here without the
  // string stream it builds for every call (a published record's line is
  // one of these each round): a stamp holds whole seconds of a year from
  // 1400 to 9999, so there is no fraction and the year has four digits.
  const auto date = stamp->date().year_month_day();
  const auto time = stamp->time_of_day();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(date.year),
                static_cast<int>(date.month), static_cast<int>(date.day),
                static_cast<int>(time.hours()), static_cast<int>(time.minutes()),
                static_cast<int>(time.seconds()));
  return std::string(text);
}

// The stamp as Unix time, taking it as the local time it is; empty when it
// is not a time.
inline std::optional<std::int64_t> RecordStampSeconds(const unsigned char* record) {
  const auto stamp = RecordStamp(record);
  if (!stamp) return std::nullopt;
  std::tm local = boost::posix_time::to_tm(*stamp);
  local.tm_isdst = -1;  // whichever applies at that local time
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The stamp's seven bytes in hexadecimal, `separator` between them.
inline std::string RecordStampBytes(const unsigned char* record, const char* separator) {
  std::string text;
  char hex[4];
  for (std::size_t i = 0; i < kTimeStampSize; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", record[kTimeStampOffset + i]);
    if (i > 0) text += separator;
    text += hex;
  }
  return text;
}

// The stamp as text, or "not a time (XX XX ..)".
inline std::string RecordTime(const unsigned char* record) {
  if (const auto text = RecordStampText(record)) return *text;
  return "not a time (" + RecordStampBytes(record, " ") + ")";
}
