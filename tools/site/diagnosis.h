// Why a device's call published nothing. The plug-in's failures are silent,
// so the runner asks the equipment itself, between the device's rounds: a
// connection and one read of the first register, as the commissioning check
// makes them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zkm_host {

// The causes a device can be down for, as the metrics label them. The list
// is fixed: rules and dashboards rely on it.
enum class DownCause {
  kRefused,         // the connection was refused (nothing listens)
  kConnectTimeout,  // the connection got no answer in time
  kUnreachable,     // no route to the address
  kClosed,          // the equipment closed the connection before answering
  kNoReply,         // connected, but the read got no reply in time
  kException,       // the read got a Modbus exception
  kMalformed,       // the reply was not a valid answer to the read
  kSetup,           // the device could not be set up (left out)
  kUnknown,         // not diagnosed (off, not yet, or the probe read fine)
};
inline constexpr DownCause kAllDownCauses[] = {
    DownCause::kRefused, DownCause::kConnectTimeout, DownCause::kUnreachable,
    DownCause::kClosed,  DownCause::kNoReply,        DownCause::kException,
    DownCause::kMalformed, DownCause::kSetup,        DownCause::kUnknown};

// "refused", "connect_timeout", "unreachable", "closed", "no_reply",
// "exception", "malformed", "setup", "unknown".
const char* DownCauseLabel(DownCause cause);

struct Diagnosis {
  DownCause cause = DownCause::kUnknown;
  // For the log, naming the address and, where there is one, the register
  // and the system's or the library's reason: "127.0.0.1:1502 refused the
  // connection", "127.0.0.1:1502 answered register 836 with Modbus exception
  // 2 (illegal data address)".
  std::string detail;
};

// Connects to `ip`:`port` and reads the first holding register of the
// record as unit `unit`, with the Modbus library's timeouts but never
// taking longer than `budget` in all. Never throws.
Diagnosis Diagnose(const std::string& ip, int port, int unit,
                   std::chrono::steady_clock::duration budget);

// When a device that is down may be diagnosed: at once when it goes down,
// then at most once per polling interval and at most once a minute while it
// stays down. The clock is the caller's, so the rule can be tested.
class DiagnosisSchedule {
 public:
  static constexpr std::chrono::seconds kMinimumGap{60};

  // Whether a diagnosis may run at `now`.
  bool Due(std::chrono::steady_clock::time_point now,
           std::chrono::steady_clock::duration interval) const;
  // One ran at `now`.
  void Ran(std::chrono::steady_clock::time_point now) { last_ = now; }
  // The device is up again: the next time it goes down is diagnosed at once.
  void Reset() { last_.reset(); }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace zkm_host
