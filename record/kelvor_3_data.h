// The record a kelvor_3 device keeps, publishes and stores: 1579 bytes,
// packed, in the processor's byte order. Hosts and histories read it as an
// opaque image, so every size and offset below is binding.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kRecordSize = 1579;
inline constexpr std::size_t kUnitCount = 4;
inline constexpr std::size_t kUnitSize = 392;  // 196 registers of two bytes
inline constexpr std::size_t kTimeStampSize = 7;

// The data id a kelvor_3 device publishes its record under.
inline constexpr int kKelvor3DataId = 5156;

// The holding registers the record's unit blocks hold, two bytes each, in
// this order: the whole block the equipment serves.
inline constexpr std::uint16_t kFirstRegister = 836;
inline constexpr std::uint16_t kLastRegister = 1619;
inline constexpr std::size_t kRegisterCount = kLastRegister - kFirstRegister + 1;
static_assert(2 * kRegisterCount == kUnitCount * kUnitSize,
              "the unit blocks hold the register block, no more, no less");

#pragma pack(push, 1)
// One of the four identical unit blocks of the equipment. Its values stay in
// the bytes as the registers delivered them; the register map says where each
// value starts and how wide it is.
struct kelvor_3_Unit_t {
  std::uint8_t bytes[kUnitSize];
};

struct kelvor_3_Data_t {
  std::uint32_t data_id;                  // header: the device's data id
  kelvor_3_Unit_t unit[kUnitCount];       // holding registers 836..1619
  std::uint8_t time_stamp[kTimeStampSize];  // host time record of the last round
};
#pragma pack(pop)

static_assert(sizeof(kelvor_3_Data_t) == kRecordSize, "record size is part of the host format");
static_assert(alignof(kelvor_3_Data_t) == 1, "record must be packed");
static_assert(offsetof(kelvor_3_Data_t, data_id) == 0);
static_assert(offsetof(kelvor_3_Data_t, unit) == 4);
static_assert(offsetof(kelvor_3_Data_t, unit) + 1 * kUnitSize == 396);
static_assert(offsetof(kelvor_3_Data_t, unit) + 2 * kUnitSize == 788);
static_assert(offsetof(kelvor_3_Data_t, unit) + 3 * kUnitSize == 1180);
static_assert(offsetof(kelvor_3_Data_t, time_stamp) == 1572);

inline constexpr std::size_t kHeaderOffset = offsetof(kelvor_3_Data_t, data_id);
inline constexpr std::size_t kTimeStampOffset = offsetof(kelvor_3_Data_t, time_stamp);
