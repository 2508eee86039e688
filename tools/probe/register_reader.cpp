/*
 * Reads holding registers over a connected socket with hand-built Modbus TCP frames, timed the way
 * libmodbus times them. Read clears the timing and calls Exchange. Exchange sends one request for
 * an entry and receives the 7-byte MBAP header, checking it before it reads the rest. CheckReply
 * then checks the PDU. Send and Receive wait with WaitFor under Allowed, which shortens each wait
 * to deadline_ when there is one. Receive records the time to the first byte and the longest gap
 * between parts, and Read copies both into the result.
 */
#include "probe/register_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/plural.h"

namespace kelvor::probe {

namespace {

constexpr std::uint8_t kReadHoldingRegisters = 3;
constexpr std::uint8_t kExceptionFlag = 0x80;
constexpr std::size_t kMbapSize = 7;  // transaction id, protocol id, length, unit id
// The MBAP length counts the unit id and the PDU: function, then the
// exception code, or the byte count and the data.
constexpr unsigned kExceptionLength = 3;
// Unit id, function, byte count, then two bytes for each register: one register gives 5 and two
// give 7; an exception reply (unit id, function, code) gives kExceptionLength, 3.
constexpr unsigned ReadReplyLength(unsigned registers) { return 3 + 2 * registers; }
// The widest reply the reader accepts: two registers.
constexpr std::size_t kMaxReplySize = kMbapSize - 1 + ReadReplyLength(2);
constexpr bool NoValueWiderThanTwoRegisters() {
  for (const RegisterEntry& e : kRegisterMap) {
    if (e.count > 2) return false;
  }
  return true;
}
// reply in Exchange has kMaxReplySize bytes, so a wider entry in the map stops the build here.
static_assert(NoValueWiderThanTwoRegisters(), "a reply would not fit kMaxReplySize");

std::uint16_t Word(const std::uint8_t* p) {
  // Modbus words are big-endian: the high byte comes first.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint8_t Hi(unsigned v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t Lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }

ReadResult Failure(ReadFault fault, std::string text) {
  ReadResult r;
  r.fault = fault;
  r.failure = std::move(text);
  return r;
}

ReadResult Malformed(const std::string& what) {
  return Failure(ReadFault::kMalformed, "malformed reply (" + what + ")");
}

ReadResult Expected(const char* field, unsigned got, unsigned expected) {
  ReadResult r = Malformed(std::string(field) + " " + std::to_string(got) + ", expected " +
                           std::to_string(expected));
  r.field = field;
  return r;
}

ReadResult SystemFailure(int error) { return Failure(ReadFault::kSystem, std::strerror(error)); }

}  // namespace

const char* ExceptionName(int code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 7: return "negative acknowledge";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown exception";
  }
}

ReadResult RegisterReader::Read(const RegisterEntry& entry) {
  // Reset first, so that a failure before any byte arrives reports zero durations and not the last
  // read's.
  first_byte_ = longest_gap_ = Clock::duration::zero();
  ReadResult result = Exchange(entry);
  result.first_byte = first_byte_;
  result.longest_gap = longest_gap_;
  return result;
}

ReadResult RegisterReader::Exchange(const RegisterEntry& entry) {
  // libmodbus numbers requests from 1 and wraps to 0.
  transaction_ = transaction_ == 0xFFFF ? 0 : transaction_ + 1;
  // Length 6 counts the unit id, function, start address and register count. The count's high byte
  // is 0 because no entry has more than two registers.
  const std::uint8_t request[] = {
      Hi(transaction_), Lo(transaction_), 0, 0, 0, 6, unit_, kReadHoldingRegisters,
      Hi(entry.start),  Lo(entry.start),  0, entry.count};
  if (ReadResult sent = Send(request, sizeof request); !sent.ok()) return sent;
  // Taken once the whole request has gone, so first_byte is measured from then.
  sent_ = Clock::now();

  std::uint8_t reply[kMaxReplySize];
  // received_ counts over the header and the rest alike, so the rest is waited for with the byte
  // timeout.
  received_ = 0;
  // The reply's size is not yet known, hence 0 for the messages.
  if (ReadResult header = Receive(reply, kMbapSize, 0); !header.ok()) return header;
  const unsigned transaction = Word(reply), protocol = Word(reply + 2),
                 length = Word(reply + 4), unit = reply[6];
  const unsigned expected_length = ReadReplyLength(entry.count);
  if (transaction != transaction_) return Expected("transaction id", transaction, transaction_);
  if (protocol != 0) return Expected("protocol id", protocol, 0);
  // Checked before reading on: a length such as 0xFFFF would otherwise be
  // waited for until the byte timeout.
  if (length != expected_length && length != kExceptionLength) {
    return Expected("MBAP length", length, expected_length);
  }
  // Any header fault returns before the rest is read, so a bad header is never waited for to its
  // stated length.
  if (unit != unit_) return Expected("unit id", unit, unit_);
  // For two registers, 7 - 1 + 7 = 13; length - 1 bytes remain, since the unit id came with the
  // header.
  const std::size_t size = kMbapSize - 1 + length;
  if (ReadResult rest = Receive(reply + kMbapSize, length - 1, size); !rest.ok()) return rest;
  return CheckReply(reply, length, entry);
}

ReadResult RegisterReader::CheckReply(const std::uint8_t* reply, unsigned length,
                                      const RegisterEntry& entry) const {
  // reply[7] is the function code, which follows the unit id at reply[6].
  const unsigned function = reply[7];
  if (function == (kReadHoldingRegisters | kExceptionFlag)) {
    // The header allows both lengths, so an exception reply with a data length is caught here.
    if (length != kExceptionLength) {
      ReadResult r = Malformed("MBAP length " + std::to_string(length) + " for an exception reply, " +
                       "expected " + std::to_string(kExceptionLength));
      r.field = "MBAP length";
      return r;
    }
    // reply[8] holds the exception code; ExceptionName covers codes 1 to 8, 10 and 11, and names
    // any other code "unknown exception".
    ReadResult r = Failure(ReadFault::kException, "Modbus exception " + std::to_string(reply[8]) +
                                                      " (" + ExceptionName(reply[8]) + ")");
    r.exception_code = reply[8];
    return r;
  }
  if (function != kReadHoldingRegisters) {
    return Expected("function code", function, kReadHoldingRegisters);
  }
  const unsigned expected_length = ReadReplyLength(entry.count);
  // A normal reply with the exception's length of 3 passed the header check and is refused here.
  if (length != expected_length) return Expected("MBAP length", length, expected_length);
  const unsigned byte_count = reply[8];
  // Two data bytes for each register asked for: 4 for two registers.
  if (byte_count != 2u * entry.count) {
    ReadResult r = Malformed("byte count " + std::to_string(byte_count) + " for " +
                             common::Plural(entry.count, "register", "registers"));
    r.field = "byte count";
    return r;
  }
  return {};
}

ReadResult RegisterReader::Send(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: equipment that hung up must not end the process by SIGPIPE.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    // send may take only part of the data; the rest is sent on the next pass.
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The wait is cut to what remains before deadline_, if one is set.
      const Clock::duration allowed = Allowed(timeouts_.response);
      const int ready = WaitFor(fd_, POLLOUT, allowed);
      if (ready == 0) {
        ReadResult r = Failure(ReadFault::kNoReply,
                               "timeout: the request could not be sent within " + Seconds(allowed));
        r.waited = allowed;
        return r;
      }
      // When poll fails, errno comes from poll and goes on to the checks below.
      if (ready > 0) continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) {
      return Failure(ReadFault::kClosed, "connection closed by the equipment");
    }
    return SystemFailure(errno);
  }
  return {};
}

// Reads exactly `size` bytes of the reply into `to`, waiting as libmodbus
// does: the response timeout for the reply to begin, then the byte timeout
// for each further part. `whole` is the reply's full size, 0 while unknown.
ReadResult RegisterReader::Receive(std::uint8_t* to, std::size_t size, std::size_t whole) {
  while (size > 0) {
    // The first byte of the reply gets the response timeout, and every later part gets the byte
    // timeout.
    const Clock::duration allowed = Allowed(received_ == 0 ? timeouts_.response : timeouts_.byte);
    const int ready = WaitFor(fd_, POLLIN, allowed);
    if (ready < 0) return SystemFailure(errno);
    if (ready == 0) {
      ReadResult r =
          received_ == 0
              ? Failure(ReadFault::kNoReply, TimeoutText(allowed, timeouts_.whose))
              : Failure(ReadFault::kStopped, "timeout: the reply stopped after " + SoFar(whole) +
                                                 ", nothing more within " + Seconds(allowed) +
                                                 " (" + timeouts_.whose + " byte timeout)");
      // The result keeps how long was waited and how many bytes had come, for the report.
      r.waited = allowed;
      r.bytes_received = received_;
      return r;
    }
    const ssize_t n = ::recv(fd_, to, size, 0);
    // A wakeup with nothing to read waits again, with the time recomputed.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // recv returns 0 when the equipment closes the connection in an orderly way.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      if (received_ == 0) return Failure(ReadFault::kClosed, "connection closed by the equipment");
      ReadResult r = Failure(ReadFault::kCutShort, "short reply: " + SoFar(whole) +
                                                       ", then the equipment closed the connection");
      r.bytes_received = received_;
      return r;
    }
    if (n < 0) return SystemFailure(errno);
    const Clock::time_point now = Clock::now();
    if (received_ == 0) {
      first_byte_ = now - sent_;
    } else {
      // Gaps are measured between successive recv calls, across the header and the rest.
      longest_gap_ = std::max(longest_gap_, now - last_part_);
    }
    last_part_ = now;
    to += n;
    size -= static_cast<std::size_t>(n);
    received_ += static_cast<std::size_t>(n);
  }
  return {};
}

Clock::duration RegisterReader::Allowed(Clock::duration timeout) const {
  if (!deadline_) return timeout;
  // With 200 ms left before deadline_ and a 500 ms timeout, the wait is 200 ms. Once the deadline
  // has passed it is 0, so the next wait reports a timeout at once.
  return std::clamp<Clock::duration>(*deadline_ - Clock::now(), Clock::duration::zero(), timeout);
}

std::string RegisterReader::SoFar(std::size_t whole) const {
  // "5 of 13 bytes" once the size is known, "5 bytes" before.
  return std::to_string(received_) + (whole != 0 ? " of " + std::to_string(whole) : "") +
         " bytes";
}

}  // namespace kelvor::probe
