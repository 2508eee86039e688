// Faults of the simulated equipment (kelvor::sim::Faults), a builder for
// each, for the tests that set them. Tests that include this link kelvor_sim.
#pragma once

#include <modbus.h>

#include "sim/simulator.h"

namespace kelvor::testing {

using kelvor::sim::Faults;

// A fault of a read starting at `reg`: the register field `at` set to it,
// and the fault's own setting `field`, when it has one, to `value`.
inline Faults FaultAt(int Faults::*at, int reg, int Faults::*field = nullptr, int value = 0) {
  Faults f;
  f.*at = reg;
  if (field != nullptr) f.*field = value;
  return f;
}

// Nothing listens: connecting is refused.
inline Faults Refused() {
  Faults f;
  f.refuse_connections = true;
  return f;
}
// A connection is closed, unanswered, at the request after `answers` answers.
inline Faults CloseAfter(int answers) {
  Faults f;
  f.close_after_requests = answers;
  return f;
}
inline Faults ExceptionAt(int reg, int code = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE) {
  return FaultAt(&Faults::exception_at_register, reg, &Faults::exception_code, code);
}
// A whole frame whose byte count does not match the read.
inline Faults MalformedAt(int reg) { return FaultAt(&Faults::malformed_at_register, reg); }
inline Faults DelayAt(int reg, int ms) {
  return FaultAt(&Faults::delay_at_register, reg, &Faults::delay_ms, ms);
}
// The reply a byte at a time, `ms` apart, for reads starting at `first`
// (through `last` when it is not before `first`).
inline Faults DribbleAt(int first, int last, int ms) {
  Faults f = FaultAt(&Faults::dribble_at_register, first, &Faults::dribble_ms, ms);
  f.dribble_through_register = last;
  return f;
}
// One field of the reply changed: the MBAP length, the unit, the byte count.
inline Faults MbapLengthAt(int reg, int length) {
  return FaultAt(&Faults::mbap_length_at_register, reg, &Faults::mbap_length, length);
}
inline Faults ReplyUnitAt(int reg, int unit) {
  return FaultAt(&Faults::unit_at_register, reg, &Faults::reply_unit, unit);
}
inline Faults ByteCountAt(int reg, int offset) {
  return FaultAt(&Faults::byte_count_at_register, reg, &Faults::byte_count_offset, offset);
}

}  // namespace kelvor::testing
