#include <cstring>

#include <gtest/gtest.h>

#include "record/register_map.h"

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

}  // namespace
