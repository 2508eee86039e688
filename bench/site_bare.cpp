// The bare baseline of the site bench: the same site polled with nothing but
// libmodbus. One thread per device, on the same schedule as zkm-host (each
// device's calls on its own beat within the interval, or all at once), each
// call a round as the plug-in makes it: connect, the 564 requests of the
// register map in map order, close. No plug-in, no runner, no record.
//
// Prints one line per round that read every register,
//   device N: round K in T ms
// (T in whole milliseconds, from the start of the call to the last reply, as
// zkm-host times a round to its publication), one per call that did not,
// and at the end one summary line per device:
//   device N: C calls, R rounds
//
// Usage: kelvor-site-bare --ports FIRST-LAST [--calls N] [--interval S]
//                         [--spread on|off]
#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/command_line.h"
#include "common/descriptor_limit.h"
#include "record/register_map.h"
#include "site/polling.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Plan {
  unsigned int first_port = 0, last_port = 0;
  std::uint64_t calls = 3;
  Clock::duration interval = std::chrono::seconds(5);
  bool spread = true;
};

constexpr char kUsage[] =
    "kelvor-site-bare --ports FIRST-LAST [--calls N] [--interval S] [--spread on|off]";

// False, after saying why, for a command line it cannot run.
bool ReadCommandLine(int argc, char** argv, Plan& plan) {
  using kelvor::common::ParseUnsigned;
  using kelvor::common::UsageError;
  bool ports = false;
  const auto take = [&](const kelvor::common::Argument& arg) {
    if (arg.Is("--ports")) {
      const auto dash = arg.value.find('-');
      if (dash == std::string_view::npos) throw UsageError("--ports: FIRST-LAST");
      plan.first_port = static_cast<unsigned int>(
          ParseUnsigned("--ports", arg.value.substr(0, dash), 1, 65535, "a port"));
      plan.last_port = static_cast<unsigned int>(ParseUnsigned(
          "--ports", arg.value.substr(dash + 1), plan.first_port, 65535, "a port"));
      ports = true;
    } else if (arg.Is("--calls")) {
      plan.calls = ParseUnsigned("--calls", arg.value, 1, 1000000, "a number of calls");
    } else if (arg.Is("--interval")) {
      plan.interval = std::chrono::seconds(
          ParseUnsigned("--interval", arg.value, 0, 3600, "a number of seconds"));
    } else if (arg.Is("--spread")) {
      if (arg.value != "on" && arg.value != "off") throw UsageError("--spread: on or off");
      plan.spread = arg.value == "on";
    } else {
      throw arg.Rejected();
    }
  };
  if (!bench::ReadCommandLine(
          argc, argv, kUsage,
          {{"--ports", true}, {"--calls", true}, {"--interval", true}, {"--spread", true}}, take)) {
    return false;
  }
  if (!ports) {
    bench::UsageFailure(kUsage, UsageError("--ports FIRST-LAST is required"));
    return false;
  }
  return true;
}

struct Outcome {
  bool whole = false;
  long long ms = 0;
  std::string error;
};

// One round as the plug-in makes it, on a fresh connection.
Outcome Round(int port) {
  Outcome outcome;
  const auto start = Clock::now();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr) {
    outcome.error = "modbus_new_tcp failed";
    return outcome;
  }
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) == -1) {
    outcome.error = std::string("connect: ") + modbus_strerror(errno);
  } else {
    std::uint16_t words[2];
    std::size_t done = 0;
    for (const RegisterEntry& entry : kRegisterMap) {
      if (modbus_read_registers(ctx, entry.start, entry.count, words) == -1) break;
      ++done;
    }
    outcome.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                     .count();
    outcome.whole = done == kRegisterMap.size();
    if (!outcome.whole) {
      outcome.error = "request " + std::to_string(done + 1) + ": " + modbus_strerror(errno);
    }
    modbus_close(ctx);
  }
  modbus_free(ctx);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  if (!ReadCommandLine(argc, argv, plan)) return 2;
  kelvor::common::RaiseDescriptorLimit();

  std::mutex out;
  std::vector<std::thread> devices;
  const auto epoch = Clock::now();
  for (unsigned int port = plan.first_port; port <= plan.last_port; ++port) {
    const unsigned int number = port - plan.first_port + 1;
    const double fraction =
        plan.spread ? kelvor::site::SpreadFraction(number, "127.0.0.1", static_cast<int>(port)) : 0;
    devices.emplace_back([&, number, port, fraction] {
      auto due = kelvor::site::FirstCall(epoch, plan.interval, fraction, Clock::now());
      std::uint64_t rounds = 0;
      for (std::uint64_t call = 1; call <= plan.calls; ++call) {
        std::this_thread::sleep_until(due);
        const Outcome o = Round(static_cast<int>(port));
        rounds += o.whole ? 1 : 0;
        {
          std::lock_guard<std::mutex> lock(out);
          if (o.whole) {
            std::printf("device %u: round %llu in %lld ms\n", number,
                        static_cast<unsigned long long>(call), o.ms);
          } else {
            std::printf("device %u: call %llu read no round: %s\n", number,
                        static_cast<unsigned long long>(call), o.error.c_str());
          }
        }
        due = kelvor::site::NextCall(due, plan.interval, Clock::now());
      }
      std::lock_guard<std::mutex> lock(out);
      std::printf("  device %u: %llu calls, %llu rounds\n", number,
                  static_cast<unsigned long long>(plan.calls),
                  static_cast<unsigned long long>(rounds));
    });
  }
  for (auto& t : devices) t.join();
  std::fflush(stdout);
  return 0;
}
