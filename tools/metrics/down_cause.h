// Why a device is down, as the metrics, the log and the status pages name
// it.
#pragma once

#include <cstddef>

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

// A cause's names: the metrics' label, which /status.json carries too, and
// what it means in words, as the status pages and docs/running.md's table of
// causes say it.
struct DownCauseNames {
  DownCause cause;
  const char* label;
  const char* words;
};
// Every cause's names, in the order of kAllDownCauses. The one place they
// are written: DownCauseLabel and DownCauseWords read them, and so does the
// status page's script, which is made from this table.
inline constexpr DownCauseNames kDownCauseNames[] = {
    {DownCause::kRefused, "refused", "refused: nothing listens at the address"},
    {DownCause::kConnectTimeout, "connect_timeout",
     "connect timeout: the connection got no answer in time"},
    {DownCause::kUnreachable, "unreachable", "unreachable: no route to the address"},
    {DownCause::kClosed, "closed",
     "closed: the equipment closed the connection before answering"},
    {DownCause::kNoReply, "no_reply", "no reply: connected, but the read got no reply in time"},
    {DownCause::kException, "exception", "exception: the read got a Modbus exception"},
    {DownCause::kMalformed, "malformed",
     "malformed: the reply was not a valid answer to the read"},
    {DownCause::kSetup, "setup", "setup: it could not be set up"},
    {DownCause::kUnknown, "unknown",
     "unknown: not found yet, or the runner's own read went fine"},
};

// "refused", "connect_timeout", "unreachable", "closed", "no_reply",
// "exception", "malformed", "setup", "unknown".
const char* DownCauseLabel(DownCause cause);
// "refused: nothing listens at the address", ...: what the cause means.
const char* DownCauseWords(DownCause cause);

}  // namespace kelvor::metrics
