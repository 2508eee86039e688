// A register names file: what a site says its registers are. For a value of
// the register map, a name, a unit, a scale and an offset (value = raw x
// scale + offset), whether it is signed, and a description:
//
//   registers:
//     - register: 836
//       name: Supply air temperature
//       unit: "°C"
//       scale: 0.1
//       signed: true
//       description: the unit's own sensor, after the fan
//
// The width of a value (16 or 32 bits) is the record layout's and is never
// given; a 32-bit value is named by its first register. The runner shows
// the named values in its metrics (kelvor_value) and pages, and decode and
// check print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvor::names {

struct NamedValue {
  std::uint16_t reg = 0;   // its first register
  std::size_t index = 0;   // its entry in the register map
  unsigned bits = 16;      // 16 or 32, from the map
  std::string name;
  std::string unit;        // empty: none
  double scale = 1;
  double offset = 0;
  bool is_signed = false;  // the raw value in two's complement of its width
  std::string description;
  bool operator==(const NamedValue& o) const;
};

struct RegisterNames {
  std::string file;                // as given
  std::vector<NamedValue> values;  // by register
  bool operator==(const RegisterNames& o) const { return values == o.values; }
};

// Reads and checks `path`. Throws common::RunnerError naming the file, the
// line, the entry and its key, and the reason, for a register outside the
// map or the second word of a 32-bit value, a register or a name given
// twice, a key given twice, an unknown key, a name that cannot be a label
// value, a text that is not UTF-8 or holds a control character, and a scale
// or offset that is not a finite number (or a scale of 0).
std::shared_ptr<const RegisterNames> ReadRegisterNames(const std::string& path);

// The raw value of `value` in a record: the register's word, or first
// register + 65536 x second, read signed when the file says so.
std::int64_t RawValue(const unsigned char* record, const NamedValue& value);
// raw x scale + offset, to 12 significant digits, so that 215 x 0.1 reads
// 21.5 and not 21.500000000000004.
double ScaledValue(const unsigned char* record, const NamedValue& value);
// A scaled value as people read it, and as the metrics write it: the
// shortest text that reads back as the same number ("21.5", "-3", "1e+20").
std::string ValueText(double value);

}  // namespace kelvor::names
