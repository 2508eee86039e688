/*
 * Runs one polling round through a loaded plug-in against a device at an IPv4 address and port,
 * and reports how far a round still under way has come. The device is set up with a
 * CheckController as its host, and only its RefreshStatus is timed. The round counts as completed
 * only on exactly one publication of kRecordSize bytes under kKelvor3DataId. ProgressOfRound finds
 * the same TCP connection among this process's descriptors and maps its received byte count onto
 * kRegisterMap, one reply at a time.
 */
#include "check/plugin_round.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include <json/value.h>

#include "common/errors.h"
#include "check/map_read.h"
#include "common/null_buffer.h"
#include "record/kelvor_3_data.h"
#include "site/device_setup.h"
#include "zkm_controller.h"
#include "zkm_socket_device.h"

namespace kelvor::check {

using common::RunnerError;
using site::PluginLibrary;
using site::SetUp;
using site::SetUpDevice;
using site::SocketDeviceProvider;

namespace {

// Keeps what the device publishes; nothing else of the host is needed.
class CheckController : public ZKMController {
 public:
  // Each call is counted, but only the latest data id and bytes are kept, so a second publication
  // overwrites the first and fails the published == 1 test below.
  void OnSendSP(ZKMVDevice&, int data_id, const unsigned char* data, unsigned int length,
                bool) override {
    ++published;
    last_data_id = data_id;
    last.assign(data, data + length);
  }
  int published = 0;
  int last_data_id = 0;
  std::vector<unsigned char> last;
};

}  // namespace

PluginRound RunPluginRound(const PluginLibrary& library, const std::string& ipv4,
                           std::uint16_t port) {
  std::vector<std::shared_ptr<Provider>> providers = library.GetProviders();
  ZKMSocketDeviceProvider& provider = SocketDeviceProvider(providers, library.path());
  auto host = std::make_shared<CheckController>();
  PluginRound round;
  {
    // Scoped so that the device and the output silencing end before the published record is
    // judged.
    Json::Value config;
    config["data_id"] = 0;
    config["ip"] = ipv4;
    config["port"] = port;
    config["appSetting"]["b_mode"] = 0;
    common::QuietCout quiet;  // the plug-in's diagnostic lines are not part of the report
    SetUpDevice set_up = SetUp(provider, host, /*number=*/1, config, ".");
    // A non-empty failed_step names the set-up step that failed; the check then ends before
    // anything is timed.
    if (!set_up.failed_step.empty()) {
      throw RunnerError("the plug-in's device could not be set up: " + set_up.failed_step +
                        " failed: " + set_up.why);
    }
    std::unique_ptr<ZKMSocketDevice> device = std::move(set_up.device);
    const auto start = std::chrono::steady_clock::now();
    device->RefreshStatus();
    round.milliseconds = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  }
  // A round that published twice, or under another data id, or a record one byte short, is not
  // completed, and its record is left empty.
  round.completed = host->published == 1 && host->last_data_id == kKelvor3DataId &&
                    host->last.size() == kRecordSize;
  if (round.completed) round.record = std::move(host->last);
  return round;
}

double RoundProgress::EstimatedSeconds() const {
  if (reply_bytes == 0) return 0;
  std::size_t bytes_in_all = 0;
  for (const RegisterEntry& entry : kRegisterMap) bytes_in_all += ReplySize(entry);
  // Scales elapsed time by all reply bytes over the bytes so far: 2 s for 100 of 400 reply bytes
  // estimates 8 s for the whole round.
  return seconds / static_cast<double>(reply_bytes) * static_cast<double>(bytes_in_all);
}

RoundProgress ProgressOfRound(const std::string& ipv4, std::uint16_t port, double seconds) {
  RoundProgress progress;
  progress.seconds = seconds;
  in_addr equipment{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &equipment) != 1) return progress;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, CloseDir> fds(::opendir("/proc/self/fd"));
  if (!fds) return progress;
  const int own = ::dirfd(fds.get());
  while (const dirent* e = ::readdir(fds.get())) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Only an IPv4 peer with the equipment's address and port matches; an unconnected socket fails
    // getpeername, and the port is compared in host order.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        length != sizeof peer || peer.sin_family != AF_INET ||
        peer.sin_addr.s_addr != equipment.s_addr || ntohs(peer.sin_port) != port) {
      continue;
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    // A kernel whose tcp_info is shorter reports a smaller size, so the field is read only when
    // the kernel actually filled it.
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      continue;
    }
    progress.connection_found = true;
    progress.reply_bytes = info.tcpi_bytes_received;
    std::uint64_t left = progress.reply_bytes;
    // Takes replies whole while enough bytes remain: with replies of 9, 9 and 13 bytes and 20
    // received, two values are answered and 2 bytes belong to the third.
    for (const RegisterEntry& entry : kRegisterMap) {
      if (left < ReplySize(entry)) break;
      left -= ReplySize(entry);
      ++progress.values_answered;
    }
    progress.partial_bytes = static_cast<std::size_t>(left);
    break;
  }
  return progress;
}

}  // namespace kelvor::check
