// One device's polling round against the simulator, side by side with a bare
// libmodbus loop that makes the same 564 requests on a fresh connection.
// The two alternate, so drift of the machine hits both alike.
//
// Usage: kelvor-round-bench [--rounds N] [--no-pin]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <modbus.h>

#include "bench/bench_util.h"
#include "device/kelvor_3.h"
#include "record/register_map.h"
#include "sim/simulator.h"
#include "zkm_controller.h"

// Heap allocations made by this thread: the simulator serves from its own
// threads, so what is counted here is the client side alone.
namespace {
thread_local std::uint64_t t_allocations = 0;
}
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t n) {
  ++t_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  ++t_allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
  ++t_allocations;
  return __libc_realloc(p, n);
}

namespace {

// The same requests as a device round, with nothing around them.
bool BareRound(const char* ip, int port, kelvor_3_Data_t& record) {
  modbus_t* ctx = modbus_new_tcp(ip, port);
  if (ctx == nullptr) return false;
  bool ok = modbus_connect(ctx) == 0;
  if (ok) {
    modbus_set_slave(ctx, 1);
    std::uint16_t words[2];
    for (const RegisterEntry& e : kRegisterMap) {
      if (modbus_read_registers(ctx, e.start, e.count, words) == -1) {
        ok = false;
        break;
      }
      PlaceWords(e, words, record);
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return ok;
}

// A device with a host that takes every record and does nothing with it.
struct QuietDevice {
  std::shared_ptr<ZKMController> host = std::make_shared<ZKMController>();
  kelvor_3 device;
  explicit QuietDevice(int port) {
    Json::Value config;
    config["data_id"] = 7001;
    config["ip"] = "127.0.0.1";
    config["port"] = port;
    device.Init(host, 1, config);
    device.b_mode_ = 0;  // no signal evaluation: the round itself is measured
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  bool pin = true;
  const auto take = [&](const kelvor::common::Argument& arg) {
    if (arg.Is("--rounds")) {
      rounds = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 1, 1'000'000, "a number of rounds"));
    } else if (arg.Is("--no-pin")) {
      pin = false;
    } else {
      throw arg.Rejected();
    }
  };
  if (!bench::ReadCommandLine(argc, argv, "kelvor-round-bench [--rounds N] [--no-pin]",
                              {{"--rounds", true}, {"--no-pin", false}}, take)) {
    return 2;
  }
  if (pin && !bench::PinToCpu0()) std::cerr << "warning: could not pin to CPU 0\n";

  kelvor::sim::Options options;
  options.record_requests = false;
  kelvor::sim::Simulator sim(options);
  QuietDevice quiet(sim.port());
  kelvor_3_Data_t bare_record{};

  kelvor::common::QuietCout mute;  // what the device prints per round
  std::vector<double> device_us, bare_us;
  for (int i = 0; i < rounds + 5; ++i) {
    const bool warmup = i < 5;
    {
      bench::Stopwatch w;
      if (!BareRound("127.0.0.1", sim.port(), bare_record)) {
        std::cerr << "bare round failed\n";
        return 1;
      }
      if (!warmup) bare_us.push_back(w.micros());
    }
    {
      bench::Stopwatch w;
      quiet.device.RefreshStatus();
      if (!warmup) device_us.push_back(w.micros());
    }
  }

  // Allocations of one device round, cut short after n values by the
  // simulator: equal counts mean nothing is allocated per value.
  std::vector<std::pair<int, std::uint64_t>> allocations;
  for (int values : {1, 100, 564}) {
    kelvor::sim::Faults f;
    f.close_after_requests = values == 564 ? -1 : values;
    sim.set_faults(f);
    quiet.device.RefreshStatus();  // warm up the path
    const std::uint64_t before = t_allocations;
    quiet.device.RefreshStatus();
    allocations.emplace_back(values, t_allocations - before);
  }
  sim.set_faults({});

  const double d = bench::Median(device_us), b = bench::Median(bare_us);
  std::cerr.flush();
  std::printf("polling round, %d alternating pairs, %s\n", rounds,
              pin ? "client and simulator pinned to CPU 0" : "not pinned");
  std::printf("  bare libmodbus loop   median %10.1f us\n", b);
  std::printf("  kelvor_3 round        median %10.1f us\n", d);
  std::printf("  ratio device/bare            %10.3f  (target <= 1.05)\n", d / b);
  std::printf("heap allocations per device round (client thread):\n");
  for (const auto& [values, count] : allocations) {
    std::printf("  %3d values read%s  %llu allocations\n", values,
                values == 564 ? " (complete, published)" : " (connection closed)  ",
                static_cast<unsigned long long>(count));
  }
  return 0;
}
