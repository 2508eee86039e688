#include "check/check_verdict.h"

#include <cerrno>
#include <cstdio>

namespace zkm_host {

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

namespace {

using probe::Clock;
using probe::Seconds;

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A reply the plug-in's library takes while the check does not: libmodbus
// frames a TCP reply by its byte count and checks neither the unit id nor
// the MBAP length.
std::optional<std::string> AcceptedByThePlugin(const Findings& f) {
  const probe::ReadResult& r = f.read.failure;
  if (!f.round || !f.round->completed || r.fault != probe::ReadFault::kMalformed) return {};
  std::string wrong;
  if (r.field == "unit id") {
    wrong = "a reply from another unit id than the one asked for comes from another device "
            "behind a gateway, or from equipment set to another unit id: its values may be "
            "another device's";
  } else if (r.field == "MBAP length") {
    wrong = "a header that misstates the length of its frame is a fault of the equipment's "
            "Modbus TCP server (or of a gateway), and a client that frames replies by it, as "
            "the protocol says, fails on it";
  } else {
    return {};
  }
  return "the plug-in accepted this reply (its library checks neither the unit id nor the "
         "MBAP length over TCP) and published a record whose values came from it; it is "
         "wrong all the same: " + wrong;
}

std::string GivenUpText(const SlowRequest& s, const MapRead& read) {
  std::string how =
      s.first_byte > read.library.response
          ? "the reply began after " + Seconds(s.first_byte) + ", later than the " +
                Seconds(read.library.response) + " the plug-in's library waits for a reply "
                "to begin"
          : "the reply paused " + Seconds(s.longest_gap) + " between two of its bytes, longer "
                "than the " + Seconds(read.library.byte) + " the plug-in's library waits "
                "between bytes";
  return how + ": the plug-in's library would have given up on it, while this check, "
               "allowed " + Seconds(read.timeouts.response) + " (--timeout), waited";
}

void AddIpv4Only(const Findings& f, Verdict& v) {
  if (!f.equipment.ipv6()) return;
  const std::string text = "the plug-in connects to IPv4 addresses only and " +
                           f.equipment.address + " is an IPv6 address: give the unit's IPv4 "
                           "address, here and in the site configuration";
  v.causes.push_back(text);
  v.status = CheckStatus::kCritical;
  v.why += "; " + text;
  if (!v.summary.empty()) v.summary += "; " + text;
}

}  // namespace

const char* StatusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::kOk: return "OK";
    case CheckStatus::kWarning: return "WARNING";
    case CheckStatus::kCritical: return "CRITICAL";
    case CheckStatus::kUnknown: break;
  }
  return "UNKNOWN";
}

std::string ConnectCause(const probe::ConnectResult& c, const probe::LibraryTimeouts& t,
                         std::string& fault) {
  if (c.timed_out) {
    fault = "connect_timeout";
    return "no answer to the connection request within " + Seconds(t.response) +
           ": a wrong address, a firewall that drops the packets, or the equipment switched "
           "off or unplugged";
  }
  switch (c.error) {
    case ECONNREFUSED:
      fault = "refused";
      return "connection refused: the address answers but nothing listens on the port: a "
             "wrong port, or the equipment's Modbus TCP server is off";
    case EHOSTUNREACH:
      fault = "host_unreachable";
      return "host unreachable: nothing on its network answers for the address: the "
             "equipment switched off or unplugged, or a wrong address";
    case ENETUNREACH:
      fault = "network_unreachable";
      return "network unreachable: this machine has no route to the address: a wrong "
             "address, or a route or gateway missing on this machine";
    default:
      fault = "connect_failed";
      return c.failure;
  }
}

const char* FaultName(probe::ReadFault fault) {
  switch (fault) {
    case probe::ReadFault::kNone: return "none";
    case probe::ReadFault::kClosed: return "closed";
    case probe::ReadFault::kCutShort: return "cut_short";
    case probe::ReadFault::kNoReply: return "no_reply";
    case probe::ReadFault::kStopped: return "stopped";
    case probe::ReadFault::kException: return "exception";
    case probe::ReadFault::kMalformed: return "malformed";
    case probe::ReadFault::kSystem: break;
  }
  return "system";
}

std::string SlowRequestText(const SlowRequest& s, const MapRead& read) {
  if (s.library_gives_up) return GivenUpText(s, read);
  return "its " + std::to_string(ReplySize(*s.entry)) + " bytes kept coming, the longest gap " +
         "between them " + Seconds(s.longest_gap) + " (the library's byte timeout is " +
         Seconds(read.library.byte) + "), so the library does not time the reply out and "
         "waits for all of it";
}

double EstimatedMapSeconds(const MapRead& read) {
  std::size_t bytes_so_far = 0, bytes_in_all = 0;
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    if (i < read.values_read) bytes_so_far += ReplySize(kRegisterMap[i]);
    bytes_in_all += ReplySize(kRegisterMap[i]);
  }
  if (bytes_so_far == 0) return 0;
  return std::chrono::duration<double>(read.elapsed).count() /
         static_cast<double>(bytes_so_far) * static_cast<double>(bytes_in_all);
}

Verdict Judge(const Findings& f) {
  const MapRead& read = f.read;
  const bool completed = f.round && f.round->completed;
  const SlowRequest* given_up = read.FirstGivenUp();
  Verdict v;
  v.status = CheckStatus::kCritical;
  if (!read.connected) {
    v.cause = ConnectCause(read.connect, read.timeouts, v.fault);
    v.why = "cannot connect to " + f.equipment.Text() + ": " + v.cause;
  } else if (given_up != nullptr) {  // answered, so before any failed read
    v.failing = given_up->entry;
    v.failing_value = given_up->value;
    v.fault = "library_timeout";
    v.cause = GivenUpText(*given_up, read);
    v.why = "register " + std::to_string(given_up->entry->start) + ": " + v.cause;
    v.causes.push_back("the verdict rests on the plug-in's library, which keeps its " +
                       Seconds(read.library.response) + " timeouts: with them the plug-in's "
                       "round fails at register " + std::to_string(given_up->entry->start));
  } else if (read.failed_at != nullptr) {
    v.failing = read.failed_at;
    v.failing_value = read.values_read + 1;
    v.fault = FaultName(read.failure.fault);
    v.cause = read.failure.failure;
    v.why = "register " + std::to_string(read.failed_at->start) + ": " + v.cause;
    if (const auto accepted = AcceptedByThePlugin(f)) {
      v.causes.push_back(*accepted);
      v.summary = v.why + "; the plug-in accepted it and published a record with its values";
      v.why += "; " + *accepted;
    }
  } else if (read.stopped_slow) {
    v.failing = read.slow.front().entry;
    v.failing_value = read.slow.front().value;
    v.fault = "too_slow";
    v.cause = "the reply took " + Seconds(read.slow.front().took);
    v.why = "the equipment answers too slowly: " + std::to_string(read.slow.size()) +
            " requests took over " + Seconds(read.library.response) + " each (the first at "
            "register " + std::to_string(read.slow.front().entry->start) + "), at a pace at "
            "which a round would take about " + Fixed(EstimatedMapSeconds(read) / 60, 1) +
            " min; the map read stopped at register " +
            std::to_string(read.slow.back().entry->start) + " and no plug-in round was run";
  } else if (!f.round) {
    v.why = "the register map reads whole";  // the reason the round was not run follows
  } else if (!completed) {
    v.why = "the map reads whole now, but the plug-in's round did not complete; the equipment "
            "may fail intermittently: run the check again";
  } else if (!read.slow.empty()) {
    std::string registers;
    for (const SlowRequest& s : read.slow) {
      registers += (registers.empty() ? "" : ", ") + std::to_string(s.entry->start);
    }
    v.status = CheckStatus::kWarning;
    v.why = "the plug-in completed a round and the register map reads whole, but " +
            Plural(read.slow.size(), "reply", "replies") + " trickled in over more than " +
            Seconds(read.library.response) + " (register" +
            (read.slow.size() == 1 ? " " : "s ") + registers + "): the bytes kept coming, so "
            "the library does not time them out, and every polling round waits for them";
  } else {
    v.status = CheckStatus::kOk;
    v.why = "the plug-in completed a round and the register map reads whole";
  }
  AddIpv4Only(f, v);
  if (v.summary.empty()) v.summary = v.why;
  return v;
}

}  // namespace zkm_host
