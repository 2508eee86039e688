/*
 * Keeps each device's polling statistics and renders all devices as Prometheus text. A
 * DeviceMetrics updates its DeviceSample under its own mutex; a record is first staged with Stage
 * and shows in the sample only once EndPollingCall or EndRestore moves it in. MetricsRegistry owns
 * the devices, the reload, build and history state, and the callbacks. Render copies the labels
 * and a Sample of every device while holding the registry mutex, then releases it and builds the
 * page with Page, one family at a time. ShownHistory attaches a history store's counts to the
 * registry for as long as it lives.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "metrics/process_metrics.h"
#include "metrics/text_format.h"
#include "record/record_fields.h"
#include "record/register_map.h"

namespace kelvor::metrics {

using history::HistoryCounts;
using history::HistoryStore;

// Copies exactly staged_.size() bytes, so `record` must hold at least that many. staged_ and
// has_staged_ are written without the mutex; only sample_ is guarded by it.
void DeviceMetrics::Stage(const unsigned char* record) {
  std::memcpy(staged_.data(), record, staged_.size());
  has_staged_ = true;
}

const char* DeviceStateLabel(DeviceState state) {
  switch (state) {
    case DeviceState::kStarting:
      return "starting";
    case DeviceState::kPolling:
      return "polling";
    case DeviceState::kFailing:
      return "failing";
    case DeviceState::kLeftOut:
      return "left_out";
  }
  // Reached only for a value outside the enum, which is shown as "starting".
  return "starting";
}

void DeviceMetrics::EndPollingCall(bool published, std::chrono::duration<double> took,
                                   std::chrono::system_clock::time_point ended) {
  // Every call counts in `calls`, whether it published or not.
  std::lock_guard<std::mutex> lock(mutex_);
  ++sample_.calls;
  // A change counts only between polling and failing. Polling, polling, then a silent call gives
  // one change. A first call from starting, or any call after left out, gives none.
  if (sample_.state == (published ? DeviceState::kFailing : DeviceState::kPolling)) {
    ++sample_.state_changes;
  }
  if (!published) {
    ++sample_.silent_calls;
    // The cause is cleared only on entering failing. A cause set by SetCause after that survives
    // the later silent calls, but one set before the call that turns polling into failing is wiped
    // here.
    if (sample_.state != DeviceState::kFailing) {
      sample_.cause = DownCause::kUnknown;
      sample_.detail.clear();
      sample_.detail_register.reset();
    }
    sample_.state = DeviceState::kFailing;
  } else {
    sample_.state = DeviceState::kPolling;
    // Seconds since the Unix epoch on the system clock, with fractions.
    sample_.last_success_seconds =
        std::chrono::duration<double>(ended.time_since_epoch()).count();
    ++sample_.rounds;
    const double seconds = took.count();
    sample_.last_round_seconds = seconds;
    sample_.round_seconds_sum += seconds;
    // A ring of kRecentRounds entries. The first round goes to index 0, and round kRecentRounds +
    // 1 overwrites it.
    sample_.recent_rounds[(sample_.rounds - 1) % kRecentRounds] = static_cast<float>(seconds);
    std::size_t bucket = 0;
    while (bucket < kRoundBuckets.size() && seconds > kRoundBuckets[bucket]) ++bucket;
    if (bucket < kRoundBuckets.size()) ++sample_.bucket_counts[bucket];
  }
  // The staged record is moved in whether or not the call published.
  if (has_staged_) {
    sample_.record = staged_;
    sample_.has_record = true;
    has_staged_ = false;
  }
}

void DeviceMetrics::EndRestore() {
  // Without a staged record nothing is counted. A restore never touches the state,
  // last_success_seconds or the round figures.
  if (!has_staged_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++sample_.restored;
  sample_.record = staged_;
  sample_.has_record = true;
  has_staged_ = false;
}

void DeviceMetrics::SetCause(DownCause cause, const std::string& detail,
                             std::optional<unsigned> reg) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the cause and its detail change; the state stays as EndPollingCall or LeaveOut set it.
  sample_.cause = cause;
  if (sample_.detail != detail) sample_.detail = detail;
  sample_.detail_register = reg;
}

void DeviceMetrics::SetFlapping(bool flapping) {
  std::lock_guard<std::mutex> lock(mutex_);
  sample_.flapping = flapping;
}

void DeviceMetrics::SetNames(std::shared_ptr<const names::RegisterNames> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  sample_.names = std::move(names);
}

std::optional<RegisterSeries> RegisterSeriesNamed(const std::string& text) {
  if (text == "all") return RegisterSeries::kAll;
  if (text == "named") return RegisterSeries::kNamed;
  if (text == "none") return RegisterSeries::kNone;
  return std::nullopt;
}

void DeviceMetrics::LeaveOut(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cause becomes setup and `reason` the detail, which the down_detail family shows whenever
  // it is not empty.
  sample_.state = DeviceState::kLeftOut;
  sample_.cause = DownCause::kSetup;
  sample_.detail = reason;
  sample_.detail_register.reset();
}

DeviceSample DeviceMetrics::Sample() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the renderer reads one consistent state while polling goes on.
  return sample_;
}

DeviceMetrics& MetricsRegistry::Add(DeviceLabels labels, std::chrono::duration<double> interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each device is held by unique_ptr, so the returned reference stays valid as the vector grows,
  // until Remove is given that device.
  devices_.push_back(std::make_unique<DeviceMetrics>(std::move(labels), interval));
  return *devices_.back();
}

void MetricsRegistry::Remove(const DeviceMetrics* device) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matches by address; a pointer that is not in the list changes nothing.
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                [device](const auto& d) { return d.get() == device; }),
                 devices_.end());
}

void MetricsRegistry::SetReload(bool successful, std::int64_t success_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  reload_successful_ = successful;
  // A failed read keeps the time of the last success and stamps reload_seconds_ with the current
  // time instead.
  if (successful) reload_success_seconds_ = success_seconds;
  reload_seconds_ = successful ? success_seconds
                               : std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
}

void MetricsRegistry::CountHistory(std::function<HistoryCounts()> counts) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty function stops the history families from being rendered.
  history_counts_ = std::move(counts);
}

void MetricsRegistry::SetBuildInfo(std::string version, std::string revision,
                                   std::string libmodbus) {
  // Escaped and joined before the lock is taken, so the lock covers only the move.
  std::string labels = "version=\"" + EscapeLabelValue(version) + "\",revision=\"" +
                       EscapeLabelValue(revision) + "\",libmodbus=\"" +
                       EscapeLabelValue(libmodbus) + "\"";
  std::lock_guard<std::mutex> lock(mutex_);
  build_info_ = std::move(labels);
}

ShownHistory::ShownHistory(MetricsRegistry& registry, const HistoryStore* history)
    : registry_(registry) {
  // The lambda keeps the raw pointer, so the store must outlive this object. The destructor
  // detaches it.
  if (history) registry_.CountHistory([history] { return history->counts(); });
}

ShownHistory::~ShownHistory() { registry_.CountHistory({}); }

std::string EscapeLabelValue(const std::string& value) {
  // The format takes any UTF-8 and escapes three characters. What is not
  // UTF-8, and the control characters a parser may stop at, become U+FFFD:
  // the site file refuses them, so only a text from elsewhere (a system's
  // message) could hold one, and it must not take the page down with it.
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const unsigned char b = static_cast<unsigned char>(value[i]);
    // Only backslash, double quote and line feed get backslash escapes. The other control bytes
    // are replaced, as noted above.
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '"') {
      out += "\\\"";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7F) {
      out += kReplacement;
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4. A
      // stray continuation byte or 0xF8 and above gives 0, which is invalid.
      const std::size_t length = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
      // A sequence cut short by the end of the string is invalid.
      bool valid = length > 0 && i + length <= value.size();
      unsigned long c = length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
      for (std::size_t k = 1; valid && k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(value[i + k]);
        // Each following byte must have the form 10xxxxxx. The loop stops at the first one that
        // does not.
        valid = (next & 0xC0) == 0x80;
        c = (c << 6) | (next & 0x3F);
      }
      static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms (C0 80 decodes to 0, which is below 0x80), UTF-16 surrogates, and
      // anything above U+10FFFF.
      valid = valid && c >= kLeast[length] && !(c >= 0xD800 && c < 0xE000) && c <= 0x10FFFF;
      if (!valid) {
        out += kReplacement;
        // Only the lead byte is replaced; the next byte is read afresh. E2 41 gives U+FFFD and
        // then "A".
        ++i;
        continue;
      }
      // A valid sequence is copied byte for byte, not re-encoded.
      out.append(value, i, length);
      i += length;
      continue;
    }
    ++i;
  }
  return out;
}

namespace {

// `,unit="U",register="R",bits="B"} ` for each register map entry, made once.
const std::vector<std::string>& RegisterLabels() {
  // Built once on the first call; C++ makes the initialisation of a static local thread-safe. Each
  // label ends with "} " so that Registers can append the value directly.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> all;
    all.reserve(kRegisterMap.size());
    for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
      // The unit number counts from 1, and bits is 16 per register: an entry of count 2 gives
      // bits="32".
      all.push_back(",unit=\"" + std::to_string(i / ValuesPerUnit() + 1) + "\",register=\"" +
                    std::to_string(kRegisterMap[i].start) + "\",bits=\"" +
                    std::to_string(16 * kRegisterMap[i].count) + "\"} ");
    }
    return all;
  }();
  return labels;
}

// The label tables below are indexed by the enumerators' values.
template <typename Enum, std::size_t N>
constexpr bool Indexable(const Enum (&all)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    // The enumerator at position i must have value i, so that the label tables can index by value.
    if (static_cast<std::size_t>(all[i]) != i) return false;
  }
  return true;
}
static_assert(Indexable(kAllDeviceStates) && Indexable(kAllDownCauses),
              "the lists of states and causes follow their enumerations");

// `,state="S"` for each device state, made once.
const char* StateLabel(DeviceState state) {
  static const auto labels = [] {
    std::array<std::string, std::size(kAllDeviceStates)> all;
    for (const DeviceState s : kAllDeviceStates) {
      all[static_cast<std::size_t>(s)] = ",state=\"" + std::string(DeviceStateLabel(s)) + "\"";
    }
    return all;
  }();
  // Returns a pointer into a static array that lives to the end of the program.
  return labels[static_cast<std::size_t>(state)].c_str();
}

// `,cause="C"` for each cause, made once.
const char* CauseLabel(DownCause cause) {
  static const auto labels = [] {
    std::array<std::string, std::size(kAllDownCauses)> all;
    for (const DownCause c : kAllDownCauses) {
      all[static_cast<std::size_t>(c)] = ",cause=\"" + std::string(DownCauseLabel(c)) + "\"";
    }
    return all;
  }();
  return labels[static_cast<std::size_t>(cause)].c_str();
}

// One device's copy, taken under the registry lock: label text already joined and escaped, and its
// Sample.
struct Device {
  std::string labels;  // device="1",data_id="7001",address="10.0.0.1:502"
  std::string name;    // ,name="Supply fan room B", escaped
  RegisterSeries registers;
  double interval_seconds;
  DeviceSample sample;
};

// The exposition of one snapshot of the devices, a family at a time.
class Page {
 public:
  explicit Page(std::vector<Device> devices) : devices_(std::move(devices)) {
    // A size estimate only: 1 KiB in all, 64 KiB per all-register device or 4 KiB per other
    // device, plus 160 bytes per named value. The string still grows if the estimate is short.
    std::size_t size = 1024;
    for (const Device& d : devices_) {
      size += d.registers == RegisterSeries::kAll ? 64 * 1024 : 4 * 1024;
      if (d.registers != RegisterSeries::kNone && d.sample.names) {
        size += d.sample.names->values.size() * 160;
      }
    }
    out_.reserve(size);
  }

  // Moves the text out, so call it once, after the last family.
  std::string Take() { return std::move(out_); }

  void Counter(const char* name, const char* help, std::uint64_t DeviceSample::*member) {
    Family(name, "counter", help, [&] {
      // `member` selects the DeviceSample counter, giving one series per device with no extra
      // labels.
      for (const Device& d : devices_) Line(name, d, "", d.sample.*member);
    });
  }

  // Who each device is and what it is doing, on the runner's clock.
  void States() {
    Family("kelvor_device_info", "gauge",
           "Always 1; the label name is the device's \"name\" in the site file (empty when it "
           "has none).",
           [&] {
             // d.name already starts with its comma and is escaped, so it goes in as `more`.
             for (const Device& d : devices_) Line("kelvor_device_info", d, d.name, 1);
           });
    Family("kelvor_device_up", "gauge",
           "1 when the device's last polling call completed a round; 0 when it published "
           "nothing, and while the device is not polled yet or left out.",
           [&] {
             for (const Device& d : devices_) {
               Line("kelvor_device_up", d, "", d.sample.state == DeviceState::kPolling ? 1 : 0);
             }
           });
    Family("kelvor_device_state", "gauge",
           "State set, the device's state 1: starting (set up, not polled yet), polling (its "
           "last call completed a round), failing (its last call published nothing), left_out "
           "(it could not be set up).",
           [&] {
             for (const Device& d : devices_) {
               // One series per state, with 1 only for the current one: a polling device gives
               // four lines, and only state="polling" is 1.
               for (const DeviceState state : kAllDeviceStates) {
                 Line("kelvor_device_state", d, StateLabel(state), d.sample.state == state ? 1 : 0);
               }
             }
           });
    Family("kelvor_device_down_cause", "gauge",
           "State set, while the device is failing or left out, its cause 1: refused, "
           "connect_timeout, unreachable, closed, no_reply, exception, malformed (what the "
           "runner's own connection and read found), setup (left out), unknown (not looked at "
           "yet, --diagnose off, or that read went fine).",
           [&] {
             for (const Device& d : devices_) {
               // Devices that are starting or polling get no cause series at all.
               if (!Down(d)) continue;
               for (const DownCause cause : kAllDownCauses) {
                 Line("kelvor_device_down_cause", d, CauseLabel(cause),
                      d.sample.cause == cause ? 1 : 0);
               }
             }
           });
    Family("kelvor_device_down_detail", "gauge",
           "Always 1, while the device is failing or left out and the runner knows more: the "
           "label detail is what its log says of the cause (the address, the register and the "
           "reply; for a device left out, what is wrong and the fix), register the register "
           "whose read failed (empty when none did).",
           [&] {
             for (const Device& d : devices_) {
               // Left out when the detail is empty, even for a device that is down.
               if (!Down(d) || d.sample.detail.empty()) continue;
               const std::string more =
                   std::string(CauseLabel(d.sample.cause)) + ",register=\"" +
                   (d.sample.detail_register ? std::to_string(*d.sample.detail_register) : "") +
                   "\",detail=\"" + EscapeLabelValue(d.sample.detail) + "\"";
               Line("kelvor_device_down_detail", d, more, 1);
             }
           });
  }

  void Clock() {
    Family("kelvor_last_success_timestamp_seconds", "gauge",
           "The runner's clock at the end of the last polling call that completed a round, as "
           "Unix time; a record restored from the history leaves it as it is.",
           [&] {
             for (const Device& d : devices_) {
               // Absent until the first published round; a restore never sets it.
               if (d.sample.last_success_seconds) {
                 Line("kelvor_last_success_timestamp_seconds", d, "",
                      *d.sample.last_success_seconds);
               }
             }
           });
    Family("kelvor_device_poll_interval_seconds", "gauge",
           "Time from the start of one polling call of the device to the start of its next "
           "(--interval).",
           [&] {
             for (const Device& d : devices_) {
               Line("kelvor_device_poll_interval_seconds", d, "", d.interval_seconds);
             }
           });
  }

  void RoundDurations() {
    Family("kelvor_last_round_duration_seconds", "gauge",
           "Duration of the last polling call that completed a round.", [&] {
             for (const Device& d : devices_) {
               // No series before the first round, since last_round_seconds would mean nothing
               // then.
               if (d.sample.rounds > 0) {
                 Line("kelvor_last_round_duration_seconds", d, "", d.sample.last_round_seconds);
               }
             }
           });
    Family("kelvor_round_duration_seconds", "histogram",
           "Duration of the polling calls that completed a round.", [&] {
             for (const Device& d : devices_) Histogram(d);
           });
  }

  void Records() {
    Family("kelvor_last_record_timestamp_seconds", "gauge",
           "Time stamp of the last published record (the host's local time, to the second) "
           "as Unix time.",
           [&] {
             for (const Device& d : devices_) {
               if (!d.sample.has_record) continue;
               // A record whose stamp RecordStampSeconds cannot turn into a time is skipped.
               if (const auto seconds = RecordStampSeconds(d.sample.record.data())) {
                 Line("kelvor_last_record_timestamp_seconds", d, "", *seconds);
               }
             }
           });
    Family("kelvor_register", "gauge",
           "Register value of the last published record: 16-bit values unsigned, 32-bit values "
           "as first register + 65536 x second, as zkm-host decode reads them.",
           [&] {
             for (const Device& d : devices_) {
               // Raw registers only for kAll. kNamed devices show only kelvor_value.
               if (d.registers == RegisterSeries::kAll && d.sample.has_record) Registers(d);
             }
           });
    Family("kelvor_value", "gauge",
           "The values the device's register names file names, from the last published "
           "record: raw x scale + offset, by the name and unit the file gives (the raw value "
           "as kelvor_register has it, read signed where the file says so).",
           [&] {
             for (const Device& d : devices_) {
               // Named values for kAll and kNamed, once there is both a names file and a record.
               if (d.registers != RegisterSeries::kNone && d.sample.names &&
                   d.sample.has_record) {
                 Values(d);
               }
             }
           });
  }

  // What the history did with the entries the devices saved. The three
  // reasons are always there, so that a rate over them starts at 0.
  void History(const HistoryCounts& c) {
    Single("kelvor_history_entries_stored_total", "counter",
           "Entries the devices saved that were written to the history file (--history).",
           c.stored);
    Family("kelvor_history_entries_lost_total", "counter",
           "Entries the devices saved that the history file does not hold, by reason: "
           "queue_full (the writer fell behind: a slow or overloaded disk), write_failed (the "
           "write failed: a full disk or an I/O error), refused (storing has stopped: the file "
           "is damaged or was replaced). A restart restores each device from its last entry "
           "held; the runner's log names the file and the fault to fix.",
           [&] {
             // The three reasons are always written, zeros included.
             const std::pair<const char*, std::uint64_t> reasons[] = {
                 {"queue_full", c.dropped}, {"write_failed", c.lost}, {"refused", c.refused}};
             ByReason("kelvor_history_entries_lost_total", reasons);
           });
    Single("kelvor_history_storing", "gauge",
           "1 while entries are written to the history file; 0 while none are: writes fail (a "
           "full disk, an I/O error; it is 1 again once one is written), or storing stopped (a "
           "damaged or replaced file, a file that could not be opened to write: fix or move "
           "the file, then restart the runner). The runner's log says why.",
           c.storing && !c.writes_failing ? 1 : 0);
  }

  void Shed(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
    Family("kelvor_http_connections_shed_total", "counter",
           "Connections the metrics server closed or refused, by reason. With every place "
           "taken, the one that went longest without finishing a request is closed to let a "
           "new one in: idle (sent nothing yet), partial_request, handshake (TLS not "
           "finished), password_check (its password not checked yet), unauthorized (its "
           "password refused), closing (after its last answer). A new connection is answered "
           "503 when every one is being answered (full) or its client holds its share "
           "(address_share), and closed unanswered past as many refusals as connections "
           "(overflow).",
           [&] { ByReason("kelvor_http_connections_shed_total", counts); });
  }

  void BuildInfo(const std::string& labels) {
    Family("kelvor_build_info", "gauge",
           "Always 1; the labels are the runner's version and source revision and the "
           "version of libmodbus it runs with.",
           [&] {
             // The labels were escaped by SetBuildInfo.
             out_ += "kelvor_build_info{";
             out_ += labels;
             out_ += "} 1\n";
           });
  }

  // A family of one series without labels.
  template <typename Value>
  void Single(const char* name, const char* type, const char* help, Value value) {
    Family(name, type, help, [&] {
      out_ += name;
      out_ += ' ';
      AppendNumber(out_, value);
      out_ += '\n';
    });
  }

 private:
  // Appends one family: its HELP and TYPE lines and whatever `lines` writes,
  // or nothing when no device has a sample of it.
  template <typename Lines>
  void Family(const char* name, const char* type, const char* help, Lines lines) {
    const std::size_t start = out_.size();
    AppendFamilyHead(out_, name, type, help);
    const std::size_t header_end = out_.size();
    lines();
    // If `lines` wrote nothing, the HELP and TYPE lines are cut off again. With no device down,
    // the down_cause family is missing altogether. Single always writes a line, so its family
    // always stays.
    if (out_.size() == header_end) out_.resize(start);
  }

  static bool Down(const Device& d) {
    return d.sample.state == DeviceState::kFailing || d.sample.state == DeviceState::kLeftOut;
  }

  // One sample per reason, `name{reason="..."} count`; the reasons are the
  // runner's own label values.
  template <typename Counts>
  void ByReason(const char* name, const Counts& counts) {
    // The reason text is written without escaping.
    for (const auto& [reason, count] : counts) {
      out_ += name;
      out_ += "{reason=\"";
      out_ += reason;
      out_ += "\"} ";
      AppendNumber(out_, count);
      out_ += '\n';
    }
  }

  // `more` by its length: a label value is never cut at a byte.
  template <typename Value>
  void Line(const char* name, const Device& d, std::string_view more, Value value) {
    // d.labels has no leading comma, and every `more` starts with one or is empty, so the label
    // list stays well formed.
    out_ += name;
    out_ += '{';
    out_ += d.labels;
    out_ += more;
    out_ += "} ";
    AppendNumber(out_, value);
    out_ += '\n';
  }

  void Histogram(const Device& d) {
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kRoundBuckets.size(); ++b) {
      // Prometheus buckets are cumulative: counts [2, 1] give le lines of 2 and 3. +Inf is all
      // rounds, 4 if one round went over the last bound.
      cumulative += d.sample.bucket_counts[b];
      std::string le = ",le=\"";
      AppendNumber(le, kRoundBuckets[b]);
      le += '"';
      Line("kelvor_round_duration_seconds_bucket", d, le, cumulative);
    }
    Line("kelvor_round_duration_seconds_bucket", d, ",le=\"+Inf\"", d.sample.rounds);
    Line("kelvor_round_duration_seconds_sum", d, "", d.sample.round_seconds_sum);
    Line("kelvor_round_duration_seconds_count", d, "", d.sample.rounds);
  }

  void Registers(const Device& d) {
    const std::vector<std::string>& labels = RegisterLabels();
    // labels[i] already closes the braces, so only the value follows.
    for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
      out_ += "kelvor_register{";
      out_ += d.labels;
      out_ += labels[i];
      AppendNumber(out_, RecordValue(d.sample.record.data(), kRegisterMap[i]));
      out_ += '\n';
    }
  }

  void Values(const Device& d) {
    // Declared outside the loop so each value reuses its buffer.
    std::string more;
    for (const names::NamedValue& v : d.sample.names->values) {
      more = ",name=\"" + EscapeLabelValue(v.name) + "\",unit=\"" + EscapeLabelValue(v.unit) + "\"";
      Line("kelvor_value", d, more, names::ScaledValue(d.sample.record.data(), v));
    }
  }

  std::vector<Device> devices_;
  std::string out_;
};

}  // namespace

std::string MetricsRegistry::Render() const {
  std::vector<Device> devices;
  std::unique_lock<std::mutex> lock(mutex_);
  const bool reload_successful = reload_successful_;
  const std::optional<std::int64_t> reload_success_seconds = reload_success_seconds_;
  std::optional<HistoryCounts> history;
  // The history callback runs while the registry mutex is held.
  if (history_counts_) history = history_counts_();
  // The option and the device copies are all taken under the same lock, so the page shows one
  // moment.
  const std::optional<std::string> build_info = build_info_;
  devices.reserve(devices_.size());
  for (const auto& d : devices_) {
    const DeviceLabels& l = d->labels();
    devices.push_back({"device=\"" + std::to_string(l.number) + "\",data_id=\"" +
                           std::to_string(l.data_id) + "\",address=\"" +
                           EscapeLabelValue(l.address) + "\"",
                       ",name=\"" + EscapeLabelValue(l.name) + "\"", l.registers,
                       d->interval().count(), d->Sample()});
  }
  // Released before any formatting, so pages are built without the lock held.
  lock.unlock();

  // The calls below fix the order of the families on the page.
  Page page(std::move(devices));
  page.States();
  page.Clock();
  page.Counter("kelvor_polling_calls_total", "Polling calls (RefreshStatus) made to the device.",
               &DeviceSample::calls);
  page.Counter("kelvor_rounds_completed_total",
               "Polling calls that completed a round and published a record.",
               &DeviceSample::rounds);
  page.Counter("kelvor_calls_without_record_total",
               "Polling calls that published no record: a failed connection or read, or polling "
               "held back.",
               &DeviceSample::silent_calls);
  page.Counter("kelvor_device_state_changes_total",
               "Changes of the device between polling and failing: a polling call that "
               "published after one that did not, or the reverse. Many in a short time is a "
               "device that flaps.",
               &DeviceSample::state_changes);
  page.Counter("kelvor_records_restored_total",
               "Records restored from the history (LoadFromCache) and published again.",
               &DeviceSample::restored);
  page.RoundDurations();
  page.Records();
  if (history) page.History(*history);
  // Both reload series appear only after the site file has been read successfully at least once.
  if (reload_success_seconds) {
    page.Single("kelvor_config_last_reload_successful", "gauge",
                "Whether the last reading of the site file (at the start or on SIGHUP) succeeded.",
                reload_successful ? 1 : 0);
    page.Single("kelvor_config_last_reload_success_timestamp_seconds", "gauge",
                "When the site file was last read successfully, as Unix time.",
                *reload_success_seconds);
  }
  if (dropped_lines_) {
    page.Single("kelvor_console_lines_dropped_total", "counter",
                "Output lines the runner dropped because standard output or standard error was "
                "not read fast enough.",
                dropped_lines_());
  }
  if (dropped_notifications_) {
    page.Single("kelvor_service_notifications_dropped_total", "counter",
                "Messages to the service manager (ready, reloading, status, watchdog) dropped "
                "because its notify socket did not take them at once.",
                dropped_notifications_());
  }
  // Each optional callback adds its family only when it is set.
  if (shed_connections_) page.Shed(shed_connections_());
  if (build_info) page.BuildInfo(*build_info);
  std::string text = page.Take();
  // Process metrics follow the runner's own families, appended to the finished text.
  AppendProcessMetrics(text, SampleProcess());
  return text;
}

}  // namespace kelvor::metrics
