// Which holding registers a round reads, in which order, and where each value
// lands in the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "record/kelvor_3_data.h"

struct RegisterEntry {
  std::uint16_t start;   // protocol address for Read Holding Registers
  std::uint8_t count;    // 1: 16-bit value, 2: 32-bit value
  std::uint16_t offset;  // first record byte of the value
};

// A unit block as runs of values of equal width (in registers).
struct RegisterRun {
  std::uint8_t values;
  std::uint8_t width;
};

inline constexpr std::array<RegisterRun, 12> kUnitRuns{{
    {1, 1}, {24, 2}, {33, 1}, {14, 2}, {1, 1}, {5, 2},
    {1, 1}, {6, 2},  {49, 1}, {5, 2},  {1, 1}, {1, 2},
}};

inline constexpr std::uint16_t kRegistersPerUnit = 196;

constexpr std::size_t ValuesPerUnit() {
  std::size_t n = 0;
  for (const auto& run : kUnitRuns) n += run.values;
  return n;
}

inline constexpr std::size_t kRegisterMapSize = kUnitCount * ValuesPerUnit();

// Blocks in order, runs in order, values by ascending register; each value
// takes `width` registers and twice as many record bytes.
constexpr std::array<RegisterEntry, kRegisterMapSize> MakeRegisterMap() {
  std::array<RegisterEntry, kRegisterMapSize> map{};
  std::size_t i = 0;
  unsigned reg = kFirstRegister;
  unsigned offset = offsetof(kelvor_3_Data_t, unit);
  for (std::size_t unit = 0; unit < kUnitCount; ++unit) {
    for (const auto& run : kUnitRuns) {
      for (unsigned v = 0; v < run.values; ++v) {
        map[i++] = RegisterEntry{static_cast<std::uint16_t>(reg), run.width,
                                 static_cast<std::uint16_t>(offset)};
        reg += run.width;
        offset += 2u * run.width;
      }
    }
  }
  return map;
}

inline constexpr std::array<RegisterEntry, kRegisterMapSize> kRegisterMap = MakeRegisterMap();

constexpr std::size_t CountWidth(std::uint8_t width) {
  std::size_t n = 0;
  for (const auto& e : kRegisterMap) n += (e.count == width) ? 1 : 0;
  return n;
}

static_assert(ValuesPerUnit() == 141);
static_assert(kRegisterMapSize == 564);
static_assert(CountWidth(1) == 344 && CountWidth(2) == 220);
static_assert(kRegisterMap.front().start == 836 && kRegisterMap.front().offset == 4);
static_assert(kRegisterMap.back().start == 1618 && kRegisterMap.back().count == 2);
static_assert(kRegisterMap.back().start + kRegisterMap.back().count - 1 == kLastRegister &&
                  kUnitCount * kRegistersPerUnit == kRegisterCount,
              "the map reads the whole register block");
static_assert(kRegisterMap.back().offset == 1568);
static_assert(kRegisterMap.back().offset + 2 * kRegisterMap.back().count == kTimeStampOffset,
              "the last value must end where the time stamp begins");
static_assert(kRegisterMap[ValuesPerUnit()].start == kFirstRegister + kRegistersPerUnit &&
                  kRegisterMap[ValuesPerUnit()].offset == 396,
              "unit blocks follow each other without a gap");

// Stores the words of one successful read at the entry's offset: word 0 at the
// lower address, each word in the processor's byte order, so a 32-bit value
// reads back as first register + 65536 * second.
inline void PlaceWords(const RegisterEntry& entry, const std::uint16_t* words,
                       kelvor_3_Data_t& record) {
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + entry.offset, words,
              entry.count * sizeof(std::uint16_t));
}
