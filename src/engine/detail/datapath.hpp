#pragma once
// The packet threads: TUN to UDP (route, encrypt, send) and UDP to TUN (receive, decrypt,
// check, write), each an ordered pipeline of batches with the crypto on a worker pool.

#include <sys/socket.h>

#include <thread>
#include <vector>

#include "engine/detail/pipeline.hpp"

namespace quorvel::engine {

class DeviceImpl;

class DataPath {
 public:
  explicit DataPath(DeviceImpl& device);
  ~DataPath();

  void start();
  void stop();

 private:
  void transform(Batch& batch);
  void encrypt(Batch& batch);
  void decrypt(Batch& batch);

  void readTunLoop();
  void routeOutbound(Batch& batch);
  void sendBatch(Batch& batch);
  void receiveLoop();
  int receiveInto(Batch& batch, int fd, size_t& used);
  void classifyInbound(Batch& batch);
  void deliverInbound(Batch& batch);
  void writeToTun(Batch& batch);

  DeviceImpl& device_;
  size_t slotSize_;
  WorkerPool workers_;
  Pipeline outbound_;
  Pipeline inbound_;
  std::vector<std::thread> threads_;
  std::vector<mmsghdr> sendMessages_;
  std::vector<iovec> sendVectors_;
  std::vector<Endpoint> sendTargets_;
  struct SendControl {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<SendControl> sendControl_;
  bool gsoWorks_ = true;
};

}  // namespace quorvel::engine
