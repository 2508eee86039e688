#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "record/record_fields.h"
#include "record/register_map.h"
#include "zkm_ttime.h"

namespace {

TEST(RegisterMap, StartsEndsAndJoinsBlocksWhereTheEquipmentPutsThem) {
  EXPECT_EQ(kRegisterMap.front().start, 836);
  EXPECT_EQ(kRegisterMap.front().count, 1);
  EXPECT_EQ(kRegisterMap.front().offset, 4);
  EXPECT_EQ(kRegisterMap.back().start, 1618);
  EXPECT_EQ(kRegisterMap.back().count, 2);
  EXPECT_EQ(kRegisterMap.back().offset, 1568);

  const struct {
    std::size_t index;
    std::uint16_t start;
    std::uint16_t offset;
  } block_starts[] = {{0, 836, 4}, {141, 1032, 396}, {282, 1228, 788}, {423, 1424, 1180}};
  for (const auto& b : block_starts) {
    SCOPED_TRACE(b.index);
    EXPECT_EQ(kRegisterMap[b.index].start, b.start);
    EXPECT_EQ(kRegisterMap[b.index].offset, b.offset);
    EXPECT_EQ(kRegisterMap[b.index].count, 1);
  }
  // Block 0's last value (1030..1031) ends right where block 1 begins.
  EXPECT_EQ(kRegisterMap[140].start, 1030);
  EXPECT_EQ(kRegisterMap[140].count, 2);
  EXPECT_EQ(kRegisterMap[140].offset, 392);
}

TEST(RegisterMap, EntriesAreContiguousAndStayInsideTheRegisterArea) {
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    const RegisterEntry& e = kRegisterMap[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(e.count == 1 || e.count == 2);
    EXPECT_EQ(e.offset, 4 + 2 * (e.start - 836));
    EXPECT_GE(e.offset, 4);
    EXPECT_LE(e.offset + 2 * e.count, 1572);
    if (i > 0) {
      EXPECT_EQ(e.start, kRegisterMap[i - 1].start + kRegisterMap[i - 1].count);
    }
  }
}

TEST(PlaceWords, StoresRegistersInOrderLowByteFirstAndNeverSignExtends) {
  kelvor_3_Data_t record;
  std::memset(&record, 0xAA, sizeof record);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);

  const std::uint16_t pair[2] = {0x1234, 0x5678};
  PlaceWords(kRegisterMap.back(), pair, record);
  const unsigned char expected_pair[] = {0x34, 0x12, 0x78, 0x56};
  EXPECT_EQ(std::memcmp(bytes + 1568, expected_pair, 4), 0);
  std::uint32_t as_u32;
  std::memcpy(&as_u32, bytes + 1568, 4);
  EXPECT_EQ(as_u32, 0x1234u + 65536u * 0x5678u);

  const std::uint16_t ffff[2] = {0xFFFF, 0x0000};
  PlaceWords(kRegisterMap.front(), ffff, record);
  EXPECT_EQ(bytes[4], 0xFF);
  EXPECT_EQ(bytes[5], 0xFF);
  EXPECT_EQ(bytes[6], 0xAA) << "a one-register value writes two bytes only";
  std::uint16_t as_u16;
  std::memcpy(&as_u16, bytes + 4, 2);
  EXPECT_EQ(as_u16, 65535);

  // Header and time stamp are not the reads' business.
  for (std::size_t i : {0, 1, 2, 3, 1572, 1578}) EXPECT_EQ(bytes[i], 0xAA) << i;
}

// The stamp's text is Boost's ISO text with a space for the 'T', written
// without Boost: the same text at the ends of the years a stamp holds, for
// one-digit fields and a leap day, and none for what is not a date.
TEST(RecordFields, StampTextIsBoostsIsoTextWithASpace) {
  const std::array<std::uint8_t, 7> stamps[] = {
      {0x78, 0x05, 1, 1, 0, 0, 0},       // 1400-01-01 00:00:00, the first year
      {0x0F, 0x27, 12, 31, 23, 59, 59},  // 9999-12-31 23:59:59, the last
      {0xEA, 0x07, 3, 4, 5, 6, 7},       // 2026-03-04 05:06:07
      {0xE8, 0x07, 2, 29, 12, 0, 9},     // 2024-02-29, a leap day
      {0xEA, 0x07, 2, 29, 12, 0, 9},     // 2026-02-29: not a date
      {0x77, 0x05, 1, 1, 0, 0, 0},       // 1399: before the first year
      {0, 0, 0, 0, 0, 0, 0},             // a time that was not a date
  };
  for (const auto& bytes : stamps) {
    unsigned char record[kRecordSize] = {};
    std::memcpy(record + kTimeStampOffset, bytes.data(), bytes.size());
    std::uint8_t raw[kTimeStampSize];
    std::memcpy(raw, bytes.data(), sizeof raw);
    const boost::posix_time::ptime stamp = ttime_to_ptime(raw);
    std::optional<std::string> boost_text;
    if (!stamp.is_special()) {
      boost_text = boost::posix_time::to_iso_extended_string(stamp);
      (*boost_text)[10] = ' ';
    }
    SCOPED_TRACE(boost_text.value_or("not a time"));
    EXPECT_EQ(RecordStampText(record), boost_text);
  }
  unsigned char record[kRecordSize] = {};
  const std::uint8_t stamp[] = {0xEA, 0x07, 12, 14, 9, 5, 3};
  std::memcpy(record + kTimeStampOffset, stamp, sizeof stamp);
  EXPECT_EQ(RecordTime(record), "2026-12-14 09:05:03");
}

}  // namespace
