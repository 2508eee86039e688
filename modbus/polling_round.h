// Reading the register map from the equipment, one request per value.
#pragma once

#include <cstddef>

#include <modbus.h>

#include "kelvor_3_data.h"

// Reads every entry of the register map in map order on a connected context
// and places each value in `record` before the next request. Stops at the
// first read that fails (-1): entries before it hold this round's values, the
// rest keep what they held. Returns the number of entries read.
std::size_t ReadRegisterMap(modbus_t* ctx, kelvor_3_Data_t& record);
