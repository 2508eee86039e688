#include "metrics/down_cause.h"

namespace kelvor::metrics {

const char* DownCauseLabel(DownCause cause) {
  switch (cause) {
    case DownCause::kRefused: return "refused";
    case DownCause::kConnectTimeout: return "connect_timeout";
    case DownCause::kUnreachable: return "unreachable";
    case DownCause::kClosed: return "closed";
    case DownCause::kNoReply: return "no_reply";
    case DownCause::kException: return "exception";
    case DownCause::kMalformed: return "malformed";
    case DownCause::kSetup: return "setup";
    case DownCause::kUnknown: break;
  }
  return "unknown";
}

}  // namespace kelvor::metrics
