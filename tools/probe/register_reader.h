// Reads of holding registers on one connection, one at a time, spoken here
// rather than through the Modbus library.
//
// libmodbus over TCP checks neither the MBAP length nor the unit id of a
// reply and frames it by its byte count, so a reply it accepts can still be
// wrong, and a byte count too large shows as a timeout. The reader frames
// each reply by its MBAP header and checks every field itself, with the
// library's own timeouts, so what it fails is what the plug-in fails on and
// more, and it says which field was wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "record/register_map.h"
#include "probe/modbus_connection.h"

namespace kelvor::probe {

inline constexpr std::uint8_t kPluginUnitId = 1;  // the unit the plug-in reads

// "illegal data address" for 2, and so on.
const char* ExceptionName(int code);

// Why a read failed, for a caller that tells causes apart.
enum class ReadFault {
  kNone,
  kClosed,     // the equipment closed the connection before any of the reply
  kCutShort,   // ... or partway through it
  kNoReply,    // the request could not be sent, or no reply began, in time
  kStopped,    // the reply began, then nothing more came in time
  kException,  // a Modbus exception reply
  kMalformed,  // a field of the reply was wrong
  kSystem,     // the system failed a send, a wait or a receive
};

struct ReadResult {
  ReadFault fault = ReadFault::kNone;
  // As the check reports it: "Modbus exception 2 (illegal data address)",
  // "malformed reply (byte count 4 for 1 register)", "timeout: ..."; empty
  // when the read succeeded.
  std::string failure;
  int exception_code = 0;       // kException
  // kMalformed: the field found wrong, "unit id", "MBAP length", ...
  std::string field;
  Clock::duration waited{};     // kNoReply, kStopped: the wait that ran out
  std::size_t bytes_received = 0;  // of the reply, when it began
  // From the request sent to the reply's first byte, and the longest wait
  // between two of its parts: a reply that trickles in keeps the second
  // within the byte timeout while the whole takes long.
  Clock::duration first_byte{};
  Clock::duration longest_gap{};
  bool ok() const { return fault == ReadFault::kNone; }
};

class RegisterReader {
 public:
  // No wait goes past `deadline` when there is one, whatever the timeouts.
  RegisterReader(int fd, const LibraryTimeouts& timeouts, std::uint8_t unit = kPluginUnitId,
                 std::optional<Clock::time_point> deadline = std::nullopt)
      : fd_(fd), timeouts_(timeouts), unit_(unit), deadline_(deadline) {}

  // Fine when a well-formed reply with `entry.count` registers came back;
  // otherwise the cause, naming the first field found wrong.
  ReadResult Read(const RegisterEntry& entry);

 private:
  ReadResult Exchange(const RegisterEntry& entry);
  ReadResult Send(const std::uint8_t* data, std::size_t size);
  ReadResult Receive(std::uint8_t* to, std::size_t size, std::size_t whole);
  ReadResult CheckReply(const std::uint8_t* reply, unsigned length,
                        const RegisterEntry& entry) const;
  Clock::duration Allowed(Clock::duration timeout) const;
  std::string SoFar(std::size_t whole) const;

  int fd_;
  LibraryTimeouts timeouts_;
  std::uint8_t unit_;
  std::optional<Clock::time_point> deadline_;
  unsigned transaction_ = 0;
  std::size_t received_ = 0;  // of the reply under way
  Clock::time_point sent_{}, last_part_{};
  Clock::duration first_byte_{}, longest_gap_{};
};

}  // namespace kelvor::probe
