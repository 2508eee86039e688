/*
 * Turns the check's Findings into a Verdict: a status, a long `why`, a shorter `summary`, the
 * first failing register with its cause and fault name, and further causes. Judge takes one of two
 * paths. A map read cut at the deadline is judged by JudgeMapReadCut alone. Otherwise
 * JudgeWhatCame tries its cases in a fixed order, and AddRoundCut then lays an unfinished plug-in
 * round over that verdict. AddIpv4Only runs last on both paths, and only after it does an empty
 * summary fall back to `why`, so its text reaches both.
 */
#include "check/check_verdict.h"

#include <cerrno>
#include <cstdio>

#include "common/plural.h"

namespace kelvor::check {

std::string Fixed(double value, int decimals) {
  char text[64];
  // The precision comes from the argument through "%.*f", so Fixed(0.5, 3) gives "0.500" and
  // Fixed(35.2, 0) gives "35".
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

namespace {

using common::Plural;
using probe::Clock;
using probe::Seconds;

// A reply the plug-in's library takes while the check does not: libmodbus
// frames a TCP reply by its byte count and checks neither the unit id nor
// the MBAP length.
std::optional<std::string> AcceptedByThePlugin(const Findings& f) {
  const probe::ReadResult& r = f.read.failure;
  // Gives nothing unless the plug-in's round completed and the check's own read failed as
  // malformed; of the malformed fields, only the unit id and the MBAP length get a text.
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

// Blames whichever library wait was passed. If the first byte came later than the library's
// response wait, that wait is named; otherwise the longest gap between bytes is. For example, with
// a response wait of 0.5 s and a first byte at 0.8 s, the first form is used.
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
  // Only an IPv6 address adds this cause, and it then makes the verdict CRITICAL whatever it was
  // before.
  if (!f.equipment.ipv6()) return;
  const std::string text = "the plug-in connects to IPv4 addresses only and " +
                           f.equipment.address + " is an IPv6 address: give the unit's IPv4 "
                           "address, here and in the site configuration";
  v.causes.push_back(text);
  v.status = CheckStatus::kCritical;
  v.why += "; " + text;
  // An empty summary is left alone, because Judge copies `why`, which already holds this text,
  // into it afterwards.
  if (!v.summary.empty()) v.summary += "; " + text;
}

}  // namespace

const char* StatusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::kOk: return "OK";
    case CheckStatus::kWarning: return "WARNING";
    case CheckStatus::kCritical: return "CRITICAL";
    // kUnknown falls through to the shared return, so any value not listed also reads "UNKNOWN".
    case CheckStatus::kUnknown: break;
  }
  return "UNKNOWN";
}

std::string ConnectCause(const probe::ConnectResult& c, const probe::LibraryTimeouts& t,
                         std::string& fault) {
  // A timed-out connect is judged before errno, and its wait is reported as the response timeout
  // the caller passes in.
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
      // Any other errno gives the probe's own failure text as the cause.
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
    // kSystem, and any value not listed, reads "system".
    case probe::ReadFault::kSystem: break;
  }
  return "system";
}

std::string SlowRequestText(const SlowRequest& s, const MapRead& read) {
  // A reply the library would give up on is described by GivenUpText. Otherwise its bytes trickled
  // in with every gap within the byte timeout; for a two-register entry, ReplySize gives 13 bytes.
  if (s.library_gives_up) return GivenUpText(s, read);
  return "its " + std::to_string(ReplySize(*s.entry)) + " bytes kept coming, the longest gap " +
         "between them " + Seconds(s.longest_gap) + " (the library's byte timeout is " +
         Seconds(read.library.byte) + "), so the library does not time the reply out and "
         "waits for all of it";
}

// Scales the time taken so far by bytes, not by requests, so large replies weigh more. For
// example, 220 bytes in 22 s, with a map of 2200 bytes, gives 220 s.
double EstimatedMapSeconds(const MapRead& read) {
  std::size_t bytes_so_far = 0, bytes_in_all = 0;
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    if (i < read.values_read) bytes_so_far += ReplySize(kRegisterMap[i]);
    bytes_in_all += ReplySize(kRegisterMap[i]);
  }
  bytes_so_far += read.partial_bytes;  // of a reply the deadline cut short
  // Returns 0 when nothing has come, rather than dividing by zero.
  if (bytes_so_far == 0) return 0;
  return std::chrono::duration<double>(read.elapsed).count() /
         static_cast<double>(bytes_so_far) * static_cast<double>(bytes_in_all);
}

bool StoppedAtDeadline(const Findings& f) {
  return f.read.stopped_at_deadline || f.round_unfinished.has_value();
}

std::string About(double seconds) {
  // Below 90 s the figure is in whole seconds, below 90 min in whole minutes, and beyond that in
  // hours with one decimal. For example, 2100 s gives "about 35 min" and 11520 s gives "about 3.2
  // h".
  if (seconds < 90) return "about " + Fixed(seconds, 0) + " s";
  if (seconds < 90 * 60) return "about " + Fixed(seconds / 60, 0) + " min";
  return "about " + Fixed(seconds / 3600, 1) + " h";
}

std::string RoundReached(const RoundProgress& p) {
  std::string text;
  // The early returns here carry no pace estimate; only the two later branches reach it.
  if (!p.begun) return " (not begun: the deadline came as the map read ended)";
  if (!p.connection_found) {
    return " (its connection was not found, so how far it came is not known)";
  } else if (p.values_answered < kRegisterMap.size()) {
    // The check above keeps this index inside the map. It names the first unanswered entry, so
    // values_answered 4 reads as "value 5 of" the map's size.
    const RegisterEntry& at = kRegisterMap[p.values_answered];
    text = ": it had reached register " + std::to_string(at.start) + " (value " +
           std::to_string(p.values_answered + 1) + " of " + std::to_string(kRegisterMap.size()) +
           "), " + Plural(p.values_answered, "value", "values") + " answered";
    if (p.partial_bytes > 0) {
      text += " and " + std::to_string(p.partial_bytes) + " of the " +
              std::to_string(ReplySize(at)) + " bytes of the next reply";
    }
  } else {
    text = ": every reply had come, the record not yet published";
  }
  // An estimate of zero or less is left out.
  if (const double whole = p.EstimatedSeconds(); whole > 0) {
    text += "; at this pace the round would take " + About(whole);
  }
  return text;
}

namespace {

std::string DeadlineText(const Findings& f) {
  return "the check stopped at its deadline of " + Fixed(f.options.deadline_seconds, 1) + " s";
}

std::string ValueText(std::size_t value) {
  return "value " + std::to_string(value) + " of " + std::to_string(kRegisterMap.size());
}

// The map read was under way at the deadline: nothing is known of what came
// after, and no round was run.
Verdict JudgeMapReadCut(const Findings& f) {
  // Runs only when the map read stopped at the deadline, so its text describes a cut, never an
  // equipment fault.
  const MapRead& read = f.read;
  Verdict v;
  v.fault = "deadline";
  // Not connected means the deadline shortened the connect wait. The equipment has not failed
  // anything, so the status is UNKNOWN rather than CRITICAL.
  if (!read.connected) {
    v.status = CheckStatus::kUnknown;
    v.cause = "the deadline came while connecting, before the equipment answered";
    v.why = DeadlineText(f) + " while connecting to " + f.equipment.Text() +
            ": nothing was learnt of the equipment in that time";
    return v;
  }
  v.status = CheckStatus::kCritical;
  // ReadMap sets `stopped_at` on every deadline stop after connecting. Values are read in map
  // order, so the cut one is number values_read + 1.
  v.failing = read.stopped_at;
  v.failing_value = read.values_read + 1;
  v.cause = read.partial_bytes > 0
                ? "the deadline came with the reply under way, " +
                      std::to_string(read.partial_bytes) + " of its " +
                      std::to_string(ReplySize(*read.stopped_at)) + " bytes received"
                : "the deadline came before the reply began";
  v.why = DeadlineText(f) + " during its map read, at register " +
          std::to_string(read.stopped_at->start) + " (" + ValueText(v.failing_value) + ") after " +
          Seconds(read.elapsed) + ", " + Plural(read.values_read, "value", "values") +
          " read until then";
  if (const double whole = EstimatedMapSeconds(read); whole > 0) {
    v.why += "; at this pace the map read would take " + About(whole);
  }
  // The summary is taken before the cause and the note about the round are added, so it ends with
  // the pace estimate.
  v.summary = v.why;
  v.why += "; " + v.cause + "; no plug-in round was run";
  return v;
}

// The plug-in's round was under way at the deadline: how far it came and at
// what pace, then what the check's own read found.
void AddRoundCut(const Findings& f, Verdict& v) {
  // Called only when `round_unfinished` is set, since it is dereferenced without a check.
  const RoundProgress& p = *f.round_unfinished;
  const std::string text = DeadlineText(f) + " with the plug-in's round unfinished after " +
                           Fixed(p.seconds, 1) + " s" + RoundReached(p);
  v.status = CheckStatus::kCritical;
  v.summary = text;
  // The verdict already judged from the map read becomes the tail of the new `why`.
  v.why = text + "; the check's own map read: " + v.why;
  // A fault the map read already found is kept; the deadline becomes the fault only when the read
  // named none.
  if (v.fault.empty()) {
    v.fault = "deadline";
    // A failing register is named only when the round's connection was found and not every value
    // was answered.
    if (p.connection_found && p.values_answered < kRegisterMap.size()) {
      v.failing = &kRegisterMap[p.values_answered];
      v.failing_value = p.values_answered + 1;
    }
    v.cause = "the plug-in's round did not finish by the check's deadline";
  }
}

// The first case that matches decides, and the status stays CRITICAL unless one of the last two
// cases applies. The order is: connect failure, a reply the library gives up on, a failed read,
// the slow-reply stop, then the state of the round.
Verdict JudgeWhatCame(const Findings& f) {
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
    // Adds a note only when AddRoundCut's conditions hold: the round completed and the unit id or
    // MBAP length was malformed.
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
    // The estimate at this point is divided by 60 and given in minutes with one decimal.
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
  return v;
}

}  // namespace

Verdict Judge(const Findings& f) {
  Verdict v;
  // The deadline path replaces JudgeWhatCame entirely; AddRoundCut applies only on the other path.
  if (f.read.stopped_at_deadline) {
    v = JudgeMapReadCut(f);
  } else {
    v = JudgeWhatCame(f);
    if (f.round_unfinished) AddRoundCut(f, v);
  }
  // Runs after both paths so an IPv6 address is reported even on a deadline verdict. The summary
  // fallback comes after it.
  AddIpv4Only(f, v);
  if (v.summary.empty()) v.summary = v.why;
  return v;
}

}  // namespace kelvor::check
