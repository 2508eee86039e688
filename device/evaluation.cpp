#include "device/evaluation.h"

#include <utility>

#include <boost/lexical_cast.hpp>

std::optional<std::string> GenericId(const std::string& signal_id) {
  if (signal_id.size() < 9) return std::nullopt;
  std::string generic = signal_id;
  generic[3] = '6';
  generic[8] = '1';
  return generic;
}

std::string FloatText(float value) { return boost::lexical_cast<std::string>(value); }

std::string ThresholdDescription(float value, float threshold, bool upper) {
  return "当前值" + FloatText(value) + (upper ? "高于阈值:" : "低于阈值:") + FloatText(threshold);
}

bool NextAlarmState(bool active, float value, float threshold, float recovery, bool upper) {
  if (!active) return upper ? value >= threshold : value <= threshold;
  const bool clear = upper ? value <= recovery : value >= recovery;
  return !clear;
}

bool AnalogReportDue(const ZKMVDevice::BAOSetting& s, float value, std::int64_t now) {
  bool due = false;
  if (s.delta_enabled) {
    if (value > s.last_report_value + s.delta) {
      due = true;
    } else if (value < s.last_report_value - s.delta) {
      due = true;
    }
  }
  if (s.percent_enabled) {
    float upper = s.last_report_value * (s.percent + 100.0f) / 100.0f;
    float lower = s.last_report_value * (100.0f - s.percent) / 100.0f;
    // A negative last value with a positive percentage gives the products
    // the wrong way round, the upper bound below the lower one, and so no
    // band at all: every value, an unchanged one included, would be due.
    // Such bounds are put back in order. Bounds that already form a band (a
    // negative percentage of a negative value) are used as they stand, as are
    // the bounds of a last value of zero or more.
    if (s.last_report_value < 0 && upper < lower) std::swap(upper, lower);
    if (value > upper) {
      due = true;
    } else if (value < lower) {
      due = true;
    }
  }
  if (s.interval_enabled) {
    // Whole seconds: a 32-bit float holds present-day epoch times only in
    // steps of 128 s, which would make a short period fire late.
    const double period = static_cast<double>(s.interval_minutes * 60.0f);
    if (static_cast<double>(now - static_cast<std::int64_t>(s.last_report_time)) > period) {
      due = true;
    }
  }
  return due;
}
