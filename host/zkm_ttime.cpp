/*
 * Converts between a posix time and the seven-byte time record, in both directions.
 */
#include "zkm_ttime.h"

#include <boost/date_time/posix_time/posix_time.hpp>

ttime get_ttime(const boost::posix_time::ptime& time) {
  ttime t{};
  if (time.is_special()) return t;
  const auto date = time.date();
  const auto tod = time.time_of_day();
  // Boost dates stop at year 9999, so the year always fits in two bytes.
  const unsigned year = static_cast<unsigned>(date.year());
  t.bytes[0] = static_cast<std::uint8_t>(year & 0xFF);
  t.bytes[1] = static_cast<std::uint8_t>(year >> 8);
  t.bytes[2] = static_cast<std::uint8_t>(date.month().as_number());
  t.bytes[3] = static_cast<std::uint8_t>(date.day().as_number());
  t.bytes[4] = static_cast<std::uint8_t>(tod.hours());
  t.bytes[5] = static_cast<std::uint8_t>(tod.minutes());
  t.bytes[6] = static_cast<std::uint8_t>(tod.seconds());
  return t;
}

boost::posix_time::ptime ttime_to_ptime(const std::uint8_t (&b)[7]) {
  namespace pt = boost::posix_time;
  // The year range mirrors what a Boost date accepts; days up to 31 pass here for any month, and
  // the date constructor rejects the rest.
  const int year = b[0] | (b[1] << 8);
  if (year < 1400 || year > 9999 || b[2] < 1 || b[2] > 12 || b[3] < 1 || b[3] > 31 || b[4] > 23 ||
      b[5] > 59 || b[6] > 59) {
    return pt::ptime(pt::not_a_date_time);
  }
  try {
    return pt::ptime(boost::gregorian::date(year, b[2], b[3]),
                     pt::hours(b[4]) + pt::minutes(b[5]) + pt::seconds(b[6]));
  } catch (const std::out_of_range&) {
    return pt::ptime(pt::not_a_date_time);  // 31 February and the like
  }
}
