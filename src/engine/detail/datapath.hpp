#pragma once
// The packet threads.
//
// Outbound: one thread reads the TUN device (a TCP super-packet is split into segments straight
// into the batch's slots), finds each run's peer by its destination and session, numbers the
// packets and hands the batch to the worker pool; a worker encrypts it, and the batches are sent
// in the order they were read, runs to one address glued into UDP GSO sends.
// Inbound: one thread receives datagrams (UDP GRO may glue several), finds each run's session by
// its receiver index and hands the batch on; a worker decrypts it, and in the order received
// replay, roaming and source addresses are checked and the packets written to the TUN device,
// runs of one TCP flow glued back into super-packets.
// The in-order stage runs on whichever thread completes the oldest batch, so no thread waits for
// it. A batch of a few packets (a ping) is transformed and drained by the thread that filled it:
// no hand-off at all. Peers and sessions are held once per run of packets, not once per packet.
//
// What the data path uses of its device is DataPathHost. Its views take the device's lock for
// as long as they live and are read-only; the data path copies what it needs out of them and
// sends, writes and encrypts only after letting them go.

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/detail/allowed_ips.hpp"
#include "engine/detail/clock.hpp"
#include "engine/detail/pipeline.hpp"
#include "engine/detail/tun_device.hpp"
#include "engine/detail/udp_bind.hpp"

namespace quorvel::engine {

// What a receiver index names: a handshake in progress or a session of a peer.
struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // null while the index belongs to a handshake
};
using IndexTable = std::unordered_map<uint32_t, IndexEntry>;

class DataPathHost {
 public:
  struct RoutesView {
    std::shared_lock<std::shared_mutex> lock;
    const AllowedIps& table;
  };
  struct SessionsView {
    std::unique_lock<std::mutex> lock;
    const IndexTable& table;
  };

  virtual TunPort& tun() = 0;
  // The sockets as they are now. Changing them restarts the data path, so each thread takes
  // them once when it starts.
  virtual std::shared_ptr<const UdpBind> sockets() = 0;
  virtual RoutesView routes() = 0;
  virtual SessionsView sessions() = 0;
  virtual void enqueueHandshake(const uint8_t* data, size_t length, const Endpoint& source) = 0;
  // The device's MTU, as of at most a second ago.
  virtual int mtu() const = 0;
  virtual Clock::time_point now() const = 0;

 protected:
  ~DataPathHost() = default;
};

// The padded length of a plaintext of `length` bytes: a multiple of 16, at most the MTU (the
// last segment of a super-packet is padded as if alone).
size_t paddedLength(size_t length, int mtu);

class DataPath {
 public:
  explicit DataPath(DataPathHost& host);
  ~DataPath();

  // On failure, stop() joins the threads already made.
  Status start();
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
  void checkSources(Batch& batch);
  void writeToTun(Batch& batch);
  // Blocks until one of `fds` is readable (true) or the data path stops (false). While the
  // pipeline's batches hold memory it waits only so long before giving it back (`own` is the
  // batch the caller fills, `extra` a buffer of its own).
  bool waitReadable(std::span<pollfd> fds, Pipeline& pipeline, Batch& own, PageBuffer* extra);

  DataPathHost& host_;
  size_t slotSize_;
  int stopFd_;  // eventfd that wakes the blocking threads when they must stop
  WorkerPool workers_;
  Pipeline outbound_;
  Pipeline inbound_;
  std::vector<std::thread> threads_;
  std::shared_ptr<const UdpBind> sockets_;  // taken when the threads start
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
