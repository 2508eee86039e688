/*
 * Runs one polling round through the loaded plug-in with its console output muted, then opens a
 * second connection of its own and reads the whole register map with libmodbus, one request per
 * map entry. It prints one report line for each step and ends with a verdict. The round and the
 * map read share nothing but the options. CheckController only counts what the device publishes,
 * and that count decides whether the round completed. The map read records where it stopped, why,
 * and how long each answered request took, and RunCheck turns these into the report and the exit
 * status.
 */
#include "check.h"

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <streambuf>
#include <vector>

#include <json/value.h>

#include "kelvor_3_data.h"
#include "plugin_library.h"
#include "register_map.h"
#include "zkm_controller.h"
#include "zkm_socket_device.h"

namespace zkm_host {

namespace {

using Clock = std::chrono::steady_clock;

// Returned as a double so that sub-millisecond latencies keep their fraction rather than rounding
// to zero.
double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The precision comes from the argument, so Fixed(1.23456, 3) gives "1.235". Anything longer than
// the 64-byte buffer is cut off by snprintf.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Counts what the device publishes; nothing else of the host is needed.
class CheckController : public ZKMController {
 public:
  // Each publish raises the count, but only the last id and length are kept, so a round is judged
  // by the count together with them.
  void OnSendSP(ZKMVDevice&, int data_id, const unsigned char*, unsigned int length,
                bool) override {
    ++published;
    last_data_id = data_id;
    last_length = length;
  }
  int published = 0;
  int last_data_id = 0;
  unsigned int last_length = 0;
};

// The plug-in's diagnostic lines are not part of the report.
class NullBuffer : public std::streambuf {
 protected:
  // Returning not_eof keeps std::cout from entering a failed state, so output written after the
  // buffer is restored still appears.
  int overflow(int c) override { return traits_type::not_eof(c); }
  // Reporting all n characters as written makes every discarded write count as a success.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Points std::cout at a discarding buffer for this object's lifetime and restores the previous
// buffer in the destructor. Copying is deleted because a second restore would reinstall the wrong
// buffer.
class QuietCout {
 public:
  QuietCout() : previous_(std::cout.rdbuf(&null_)) {}
  ~QuietCout() { std::cout.rdbuf(previous_); }
  QuietCout(const QuietCout&) = delete;
  QuietCout& operator=(const QuietCout&) = delete;

 private:
  // Declared before previous_ so it is already constructed when previous_'s initializer hands its
  // address to rdbuf.
  NullBuffer null_;
  std::streambuf* previous_;
};

// One polling round through the plug-in, as a host runs it: create, Init,
// InitSetting (mode 0: no signal file to look for), one RefreshStatus.
struct PluginRound {
  bool completed = false;
  double milliseconds = 0;
};

// The device lives in the inner scope and is destroyed at the closing brace. The library is
// declared first, so it stays loaded until the function returns, after the device is gone.
PluginRound RunPluginRound(const std::string& plugin_path, const CheckOptions& options) {
  PluginLibrary library(plugin_path);
  std::vector<std::shared_ptr<Provider>> providers = library.GetProviders();
  ZKMSocketDeviceProvider& provider = SocketDeviceProvider(providers, plugin_path);
  auto host = std::make_shared<CheckController>();
  PluginRound round;
  {
    std::unique_ptr<ZKMSocketDevice> device(provider.create());
    Json::Value config;
    config["data_id"] = 0;
    config["ip"] = options.ip;
    config["port"] = options.port;
    config["appSetting"]["b_mode"] = 0;
    QuietCout quiet;
    device->Init(host, /*number=*/1, config);
    device->InitSetting(config);
    // Only RefreshStatus is timed; the time spent in Init and InitSetting is not part of the
    // reported round.
    const auto start = Clock::now();
    device->RefreshStatus();
    round.milliseconds = Milliseconds(Clock::now() - start);
  }
  // Exactly one publish of record 5156 with the full record length counts as a completed round.
  // Two publishes, or one of a shorter record, count as not completed.
  round.completed = host->published == 1 && host->last_data_id == 5156 &&
                    host->last_length == kRecordSize;
  return round;
}

// Codes 9, 0 and anything above 11 fall through to "unknown exception".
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

// The timeout is read back from the context, so the text gives the wait that actually ran: sec 0,
// usec 500000 prints "0.500 s".
std::string TimeoutText(modbus_t* ctx) {
  std::uint32_t sec = 0, usec = 0;
  modbus_get_response_timeout(ctx, &sec, &usec);
  return "timeout: no reply within " + Fixed(sec + usec / 1e6, 3) +
         " s (the library's response timeout)";
}

// Why a request failed, from what libmodbus left in errno.
std::string ReadFailure(int error, modbus_t* ctx) {
  // libmodbus reports an exception reply as MODBUS_ENOBASE plus the exception code, up to EMBXGTAR
  // for code 11. For example, MODBUS_ENOBASE + 2 becomes "Modbus exception 2 (illegal data
  // address)". Its other EMB codes lie past this range and are handled in the switch.
  if (error > MODBUS_ENOBASE && error <= EMBXGTAR) {
    const int code = error - MODBUS_ENOBASE;
    return "Modbus exception " + std::to_string(code) + " (" + ExceptionName(code) + ")";
  }
  switch (error) {
    case ETIMEDOUT:
      return TimeoutText(ctx);
    case ECONNRESET:
    case EPIPE:
      return "connection closed by the equipment";
    case EMBBADDATA:
    case EMBMDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
    case EMBBADSLAVE:
    case EMBBADCRC:
      return std::string("malformed reply (") + modbus_strerror(error) + ")";
    default:
      return modbus_strerror(error);
  }
}

// A connect that ends in ETIMEDOUT or EINPROGRESS is reported with the library's response timeout,
// the same wording a read timeout gets.
std::string ConnectFailure(int error, modbus_t* ctx) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
    case EINPROGRESS:
      return TimeoutText(ctx);
    default:
      return modbus_strerror(error);
  }
}

struct MapRead {
  bool connected = false;
  std::string failure;  // empty: the whole map was read
  double connect_ms = 0;
  std::size_t values_read = 0, registers_read = 0;
  const RegisterEntry* failed_at = nullptr;
  std::vector<double> latencies_ms;  // of the requests that succeeded
};

// Uses its own connection, not the plug-in's, and walks kRegisterMap in order until the first
// failure. The two-word buffer means no map entry may ask for more than 2 registers.
MapRead ReadMap(const CheckOptions& options) {
  MapRead read;
  std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx(
      modbus_new_tcp(options.ip.c_str(), options.port), &modbus_free);
  if (!ctx) {
    // modbus_new_tcp returns null on failure and leaves the cause in errno.
    read.failure = std::string("cannot make a connection: ") + modbus_strerror(errno);
    return read;
  }
  // connect_ms measures modbus_connect alone, before the unit id is set or any register is read.
  const auto start = Clock::now();
  if (modbus_connect(ctx.get()) == -1) {
    read.failure = ConnectFailure(errno, ctx.get());
    return read;
  }
  read.connect_ms = Milliseconds(Clock::now() - start);
  read.connected = true;
  modbus_set_slave(ctx.get(), 1);  // the plug-in's unit identifier
  read.latencies_ms.reserve(kRegisterMap.size());
  std::uint16_t words[2];
  for (const RegisterEntry& entry : kRegisterMap) {
    const auto sent = Clock::now();
    const int rc = modbus_read_registers(ctx.get(), entry.start, entry.count, words);
    const auto answered = Clock::now();
    if (rc == -1) {
      read.failure = ReadFailure(errno, ctx.get());
      read.failed_at = &entry;
      break;
    }
    // A successful call that returns fewer registers than asked for is still a failure, and it
    // stops the read at this entry.
    if (rc != entry.count) {
      read.failure = "short reply: " + std::to_string(rc) + " of " +
                     std::to_string(entry.count) + " registers";
      read.failed_at = &entry;
      break;
    }
    read.latencies_ms.push_back(Milliseconds(answered - sent));
    ++read.values_read;
    read.registers_read += entry.count;
  }
  // The connection is closed whether or not the read stopped early; the unique_ptr then frees the
  // context.
  modbus_close(ctx.get());
  return read;
}

// The value at rank ceil(p * n) of the sorted sample (nearest rank).
double Percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank, 1-based. With 10 samples, p 0.5 gives rank 5 (sorted[4]) and p 0.99 gives
  // ceil(9.9) = 10 (sorted[9]). The max keeps rank 0 from indexing at -1. The sample must not be
  // empty; the caller checks this.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * sorted.size()));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int RunCheck(const CheckOptions& options, std::ostream& out) {
  const std::string plugin = options.plugin.empty() ? InstalledPluginPath() : options.plugin;
  const std::string endpoint = options.ip + ":" + std::to_string(options.port);
  out << "zkm-host check: equipment " << endpoint << ", plug-in " << plugin << "\n";

  const PluginRound round = RunPluginRound(plugin, options);
  if (round.completed) {
    out << "plug-in round: completed in " << Fixed(round.milliseconds, 1)
        << " ms, record 5156 published\n";
  } else {
    out << "plug-in round: no record published after " << Fixed(round.milliseconds, 1)
        << " ms (the plug-in says nothing about why; see the map read)\n";
  }

  const MapRead read = ReadMap(options);
  const unsigned first_register = kRegisterMap.front().start;
  // The last register address the map covers: a final entry starting at 100 with count 2 gives
  // 101.
  const unsigned last_register = kRegisterMap.back().start + kRegisterMap.back().count - 1u;
  if (!read.connected) {
    out << "connection: failed: " << read.failure << "; no register read\n";
  } else {
    out << "connection: " << Fixed(read.connect_ms, 2) << " ms\n";
    if (read.failed_at == nullptr) {
      out << "map read: all " << read.values_read << " values (" << read.registers_read
          << " registers, " << first_register << ".." << last_register << ") read\n";
    } else {
      const RegisterEntry& e = *read.failed_at;
      out << "map read: failed at register " << e.start;
      // A two-register value is shown as a range, for example 40..41.
      if (e.count == 2) out << ".." << e.start + 1;
      // Values are read in order and the read stops at the first failure, so the failing value is
      // number values_read + 1.
      out << " (value " << read.values_read + 1 << " of " << kRegisterMap.size()
          << "): " << read.failure << "; " << read.values_read << " values ("
          << read.registers_read << " registers) read fine before it\n";
    }
  }
  if (!read.latencies_ms.empty()) {
    std::vector<double> sorted = read.latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    out << "latency per request (" << sorted.size() << " answered): median "
        << Fixed(Percentile(sorted, 0.5), 3) << " ms, 99th percentile "
        << Fixed(Percentile(sorted, 0.99), 3) << " ms, maximum " << Fixed(sorted.back(), 3)
        << " ms\n";
  }

  const bool whole = read.connected && read.failed_at == nullptr;
  if (round.completed && whole) {
    out << "verdict: OK: the plug-in completed a round and the register map reads whole\n";
    return 0;
  }
  // Causes are ranked: no connection first, then the first failing register, and only then a round
  // that failed while the map read whole.
  std::string why;
  if (!read.connected) {
    why = "cannot connect to " + endpoint + ": " + read.failure;
  } else if (!whole) {
    why = "register " + std::to_string(read.failed_at->start) + ": " + read.failure;
  } else {
    why = "the map reads whole now, but the plug-in's round did not complete; the equipment "
          "may fail intermittently: run the check again";
  }
  out << "verdict: FAIL: " << why << "\n";
  return 1;
}

}  // namespace zkm_host
