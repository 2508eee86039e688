// The host's base of devices reached over a network address.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "zkm_api.h"
#include "zkm_vdevice.h"

class ZKM_HOST_API ZKMSocketDevice : public ZKMVDevice {
 public:
  ZKMSocketDevice();
  ~ZKMSocketDevice() override;

  // Fills what ZKMVDevice::Init fills, then ip_ from "ip" (text) and port_
  // from "port" (1..65535). Returns 1 when every key was usable, 0 otherwise.
  int Init(std::weak_ptr<ZKMController> controller, unsigned int number,
           const Json::Value& config) override;

  virtual int process(int socket_id, unsigned char* data, int length);
  virtual int process_data(int socket_id, unsigned char* data, int length) = 0;
  virtual void OnConnected(int socket_id);
  // Called by the host again and again; a device polls its equipment here.
  virtual int RefreshStatus();
  virtual int StartSocket(const std::string& ip, unsigned short port);
  virtual void CloseSocket(int socket_id);
  virtual int SendSocketData(const unsigned char* data, unsigned int length) {
    return SendSocketData(socket_id_, data, length);
  }
  virtual int SendSocketData(int socket_id, const unsigned char* data, unsigned int length);
  virtual int SendSocketData(const std::vector<boost::asio::const_buffer>& buffers) {
    return SendSocketData(socket_id_, buffers);
  }
  virtual int SendSocketData(int socket_id, const std::vector<boost::asio::const_buffer>& buffers);

  int socket_id_ = -1;
  std::string ip_;
  std::uint16_t port_ = 0;
  std::uint8_t slave_id_ = 0;
  // Round in progress: 0 when no round is marked as running. Atomic because
  // control codes store into it from whichever thread delivers them.
  std::atomic<int> poll_flag_{0};
};
