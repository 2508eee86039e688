// Small helpers shared by the device tests.
#pragma once

#include <string>

#include <json/value.h>

#include "device/device_clock.h"

// Parses JSON text; fails the test on a syntax error.
Json::Value ParseJson(const std::string& text);

// A fixed local time and epoch that tests run the device clock from.
kelvor::ManualClock FixedClock();
