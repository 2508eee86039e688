// Why a device is down, as the metrics, the log and the status pages name
// it.
#pragma once

namespace kelvor::metrics {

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

}  // namespace kelvor::metrics
