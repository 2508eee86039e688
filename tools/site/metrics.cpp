/*
 * Collects each device's polling counts, round durations and last published record, and renders
 * them with the reload state as Prometheus text. A polling thread stages a record with Stage, then
 * EndPollingCall or EndRestore moves it into the device's sample under the device's mutex.
 * MetricsRegistry owns every DeviceMetrics it hands out, until Remove. Render copies all labels
 * and samples while holding the registry lock, then formats without it. A metric family with no
 * lines is left out entirely.
 */
#include "site/metrics.h"

#include <algorithm>

#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>


#include "modbus/record_fields.h"
#include "modbus/register_map.h"

namespace zkm_host {

// staged_ and has_staged_ are written without the mutex; only the copy into sample_, made by
// EndPollingCall or EndRestore, takes it.
void DeviceMetrics::Stage(const unsigned char* record) {
  std::memcpy(staged_.data(), record, staged_.size());
  has_staged_ = true;
}

void DeviceMetrics::EndPollingCall(bool published, std::chrono::duration<double> took) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++sample_.calls;
  if (!published) {
    ++sample_.silent_calls;
  } else {
    ++sample_.rounds;
    const double seconds = took.count();
    sample_.last_round_seconds = seconds;
    sample_.round_seconds_sum += seconds;
    // Finds the first bucket whose upper bound is at least the duration: with bounds 0.25 and 0.5,
    // a 0.3 s round lands in the 0.5 bucket. A round longer than the last bound lands in no bucket
    // and is counted only by rounds, which Render writes as +Inf.
    std::size_t bucket = 0;
    while (bucket < kRoundBuckets.size() && seconds > kRoundBuckets[bucket]) ++bucket;
    if (bucket < kRoundBuckets.size()) ++sample_.bucket_counts[bucket];
  }
  // The staged record becomes visible even after a call that published nothing.
  if (has_staged_) {
    sample_.record = staged_;
    sample_.has_record = true;
    has_staged_ = false;
  }
}

void DeviceMetrics::EndRestore() {
  // Nothing is counted as restored unless a record was staged.
  if (!has_staged_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++sample_.restored;
  sample_.record = staged_;
  sample_.has_record = true;
  has_staged_ = false;
}

DeviceSample DeviceMetrics::Sample() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sample_;
}

DeviceMetrics& MetricsRegistry::Add(DeviceLabels labels) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The object lives on the heap, so the returned reference stays valid when the vector grows; it
  // dies at Remove.
  devices_.push_back(std::make_unique<DeviceMetrics>(std::move(labels)));
  return *devices_.back();
}

void MetricsRegistry::Remove(const DeviceMetrics* device) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removes by identity; a pointer that is not registered changes nothing.
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                [device](const auto& d) { return d.get() == device; }),
                 devices_.end());
}

void MetricsRegistry::SetReload(bool successful, std::int64_t success_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  reload_successful_ = successful;
  // A failed reload keeps the time of the last success.
  if (successful) reload_success_seconds_ = success_seconds;
}

// Escapes backslash, double quote and newline as the text format requires for label values: a"b
// becomes a\"b.
std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void AppendNumber(std::string& out, double value) {
  char text[32];
  // to_chars writes the shortest text that reads back as the same double, which fits in 32
  // characters; the result is not terminated, so only up to result.ptr is appended.
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// The enable_if keeps this template to integers, so doubles go to the overload above; 24
// characters hold any 64-bit value with its sign.
template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer>>>
void AppendNumber(std::string& out, Integer value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// `,unit="U",register="R",bits="B"} ` for each register map entry, made once.
const std::vector<std::string>& RegisterLabels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> all;
    all.reserve(kRegisterMap.size());
    for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
      // The unit counts from 1 in blocks of ValuesPerUnit() entries: with 40 values per unit,
      // entry 45 is unit 2. bits is 16 per register, so a two-register value has bits="32". The
      // closing brace and space let the value follow directly.
      all.push_back(",unit=\"" + std::to_string(i / ValuesPerUnit() + 1) + "\",register=\"" +
                    std::to_string(kRegisterMap[i].start) + "\",bits=\"" +
                    std::to_string(16 * kRegisterMap[i].count) + "\"} ");
    }
    return all;
  }();
  return labels;
}

struct Device {
  std::string labels;  // device="1",data_id="7001",address="10.0.0.1:502"
  DeviceSample sample;
};

// Appends one family: its HELP and TYPE lines and whatever `lines` writes,
// or nothing when no device has a sample of it.
template <typename Lines>
void Family(std::string& out, const char* name, const char* type, const char* help,
            Lines lines) {
  // Remembers where the family began, so that it can be cut off again when lines() adds nothing.
  const std::size_t start = out.size();
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  const std::size_t header_end = out.size();
  lines();
  if (out.size() == header_end) out.resize(start);
}

}  // namespace

std::string MetricsRegistry::Render() const {
  std::vector<Device> devices;
  // While this lock is held, each device's own mutex is also taken by Sample.
  std::unique_lock<std::mutex> lock(mutex_);
  const bool reload_successful = reload_successful_;
  const std::optional<std::int64_t> reload_success_seconds = reload_success_seconds_;
  devices.reserve(devices_.size());
  for (const auto& d : devices_) {
    const DeviceLabels& l = d->labels();
    devices.push_back({"device=\"" + std::to_string(l.number) + "\",data_id=\"" +
                           std::to_string(l.data_id) + "\",address=\"" +
                           EscapeLabelValue(l.address) + "\"",
                       d->Sample()});
  }
  // Released before formatting, so Add, Remove and SetReload wait only for the copy and not for
  // the text.
  lock.unlock();

  std::string out;
  // Reserves an estimate per device to limit reallocations; this is only a size hint.
  out.reserve(1024 + devices.size() * 64 * 1024);
  // `more` holds extra labels, each starting with a comma, and follows the device's labels.
  auto line = [&out](const char* name, const Device& d, const char* more, auto value) {
    out += name;
    out += '{';
    out += d.labels;
    out += more;
    out += "} ";
    AppendNumber(out, value);
    out += '\n';
  };
  // The pointer to member picks which field of each sample the counter prints.
  auto counter = [&](const char* name, const char* help, std::uint64_t DeviceSample::*member) {
    Family(out, name, "counter", help, [&] {
      for (const Device& d : devices) line(name, d, "", d.sample.*member);
    });
  };

  counter("kelvor_polling_calls_total", "Polling calls (RefreshStatus) made to the device.",
          &DeviceSample::calls);
  counter("kelvor_rounds_completed_total",
          "Polling calls that completed a round and published a record.",
          &DeviceSample::rounds);
  counter("kelvor_calls_without_record_total",
          "Polling calls that published no record: a failed connection or read, or polling "
          "held back.",
          &DeviceSample::silent_calls);
  counter("kelvor_records_restored_total",
          "Records restored from the history (LoadFromCache) and published again.",
          &DeviceSample::restored);

  Family(out, "kelvor_last_round_duration_seconds", "gauge",
         "Duration of the last polling call that completed a round.", [&] {
           for (const Device& d : devices) {
             // A device that has completed no round has no duration to report, so it gets no line.
             if (d.sample.rounds > 0) {
               line("kelvor_last_round_duration_seconds", d, "", d.sample.last_round_seconds);
             }
           }
         });

  Family(out, "kelvor_round_duration_seconds", "histogram",
         "Duration of the polling calls that completed a round.", [&] {
           for (const Device& d : devices) {
             // Bucket lines are cumulative: counts {2, 1, 0} print as 2, 3, 3, then +Inf prints
             // rounds, which also counts rounds beyond the last bound.
             std::uint64_t cumulative = 0;
             for (std::size_t b = 0; b < kRoundBuckets.size(); ++b) {
               cumulative += d.sample.bucket_counts[b];
               std::string le = ",le=\"";
               AppendNumber(le, kRoundBuckets[b]);
               le += '"';
               line("kelvor_round_duration_seconds_bucket", d, le.c_str(), cumulative);
             }
             line("kelvor_round_duration_seconds_bucket", d, ",le=\"+Inf\"", d.sample.rounds);
             line("kelvor_round_duration_seconds_sum", d, "", d.sample.round_seconds_sum);
             line("kelvor_round_duration_seconds_count", d, "", d.sample.rounds);
           }
         });

  Family(out, "kelvor_last_record_timestamp_seconds", "gauge",
         "Time stamp of the last published record (the host's local time, to the second) "
         "as Unix time.",
         [&] {
           for (const Device& d : devices) {
             if (!d.sample.has_record) continue;
             // A record whose stamp gives no time is skipped.
             if (const auto seconds = RecordStampSeconds(d.sample.record.data())) {
               line("kelvor_last_record_timestamp_seconds", d, "", *seconds);
             }
           }
         });

  Family(out, "kelvor_register", "gauge",
         "Register value of the last published record: 16-bit values unsigned, 32-bit values "
         "as first register + 65536 x second, as zkm-host decode reads them.",
         [&] {
           const std::vector<std::string>& labels = RegisterLabels();
           for (const Device& d : devices) {
             if (!d.sample.has_record) continue;
             for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
               // Written by hand rather than through `line`, because each precomputed register
               // label already closes the brace.
               out += "kelvor_register{";
               out += d.labels;
               out += labels[i];
               AppendNumber(out, RecordValue(d.sample.record.data(), kRegisterMap[i]));
               out += '\n';
             }
           }
         });

  // Both reload families appear only once a reload has succeeded; their lines carry no labels.
  if (reload_success_seconds) {
    Family(out, "kelvor_config_last_reload_successful", "gauge",
           "Whether the last reading of the site file (at the start or on SIGHUP) succeeded.",
           [&] {
             out += "kelvor_config_last_reload_successful ";
             out += reload_successful ? '1' : '0';
             out += '\n';
           });
    Family(out, "kelvor_config_last_reload_success_timestamp_seconds", "gauge",
           "When the site file was last read successfully, as Unix time.", [&] {
             out += "kelvor_config_last_reload_success_timestamp_seconds ";
             AppendNumber(out, *reload_success_seconds);
             out += '\n';
           });
  }
  // The dropped-lines count is read from the callback at render time, and only when one is set.
  if (dropped_lines_) {
    Family(out, "kelvor_console_lines_dropped_total", "counter",
           "Output lines the runner dropped because standard output or standard error was not "
           "read fast enough.",
           [&] {
             out += "kelvor_console_lines_dropped_total ";
             AppendNumber(out, dropped_lines_());
             out += '\n';
           });
  }
  return out;
}

}  // namespace zkm_host
