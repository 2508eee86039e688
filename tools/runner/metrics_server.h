// The HTTP endpoint of `zkm-host --metrics`: GET /metrics answers with the
// exposition of the devices' metrics, from a thread of its own. Every other
// path gets 404, every other method 405.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zkm_host {

class MetricsServer {
 public:
  // Binds and listens at once, so a port in use is reported before any
  // device is polled. Throws RunnerError naming the address when it cannot.
  MetricsServer(const std::string& address, std::uint16_t port);
  // Stops serving, closes every connection and joins the thread.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The address bound, "127.0.0.1:9900" or "[::1]:9900" (the port picked
  // when 0 was asked for).
  std::string endpoint() const;

  // Starts answering requests, calling `render` for each scrape on the
  // server's thread. Connections made since the constructor are served now.
  void Start(std::function<std::string()> render);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zkm_host
