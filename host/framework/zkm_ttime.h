// The host's 7-byte time record, as stamped into published records.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// Layout, byte by byte (local time of the host):
//   0..1  year, unsigned 16-bit, low byte first (2026 -> EA 07)
//   2     month 1..12
//   3     day of month 1..31
//   4     hour 0..23
//   5     minute 0..59
//   6     second 0..59
// A time that is not a date (not_a_date_time, infinities) gives seven zero bytes.
struct ttime {
  std::uint8_t bytes[7];
};
static_assert(sizeof(ttime) == 7, "the time record travels as exactly seven bytes");

ttime get_ttime(const boost::posix_time::ptime& time);

// The inverse of get_ttime, for tools that read records back; not_a_date_time
// when the bytes do not hold a valid date and time.
boost::posix_time::ptime ttime_to_ptime(const std::uint8_t (&bytes)[7]);
