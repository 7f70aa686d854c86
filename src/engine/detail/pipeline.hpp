#pragma once
// Batches of packets moving through three stages: one thread fills a batch, any worker
// transforms it (encryption or decryption), one thread drains the batches in the order they
// were filled. The order of packets is therefore kept end to end while the expensive middle
// stage runs on every core. Locks are taken once per batch, never per packet.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/detail/endpoint.hpp"

namespace quorvel::engine {

class Peer;
struct Keypair;

struct PacketSlot {
  uint8_t* data = nullptr;  // the message: transport header, then payload
  uint32_t length = 0;      // outbound: plaintext length; inbound: message length, then plaintext length
  bool ok = false;
  uint64_t counter = 0;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  Endpoint source;  // inbound: where the datagram came from
};

struct Batch {
  enum class State { Free, Filling, Queued, Done };
  State state = State::Free;
  bool outbound = true;
  size_t count = 0;
  std::vector<PacketSlot> packets;
  std::vector<uint8_t> memory;  // the packets' bytes

  void reset() {
    for (size_t i = 0; i < count; ++i) {
      packets[i].peer.reset();
      packets[i].keypair.reset();
      packets[i].ok = false;
    }
    count = 0;
  }
};

class WorkerPool;

class Pipeline {
 public:
  using Stage = std::function<void(Batch&)>;
  Pipeline(WorkerPool& workers, size_t depth, const Stage& initialise, Stage drain);

  // Producer: the next batch to fill, waiting while all are in flight; null when stopping.
  Batch* acquire();
  // Producer: hands the filled batch to the workers, or, when it is so small that waking a
  // worker would cost more than the work, transforms it on the spot, and then also drains it
  // at once when nothing older is pending: a lone packet (a ping) crosses no thread at all.
  void submit(Batch* batch, bool inline_);
  // Worker: the batch is transformed.
  void complete(Batch* batch);
  // Consumer thread: drains the batches in order until stop.
  void drainLoop();

  void stop();
  void restart();

 private:
  Batch* next();
  void release(Batch* batch);

  WorkerPool& workers_;
  Stage drain_;
  bool draining_ = false;  // somebody is draining the oldest batch
  std::vector<std::unique_ptr<Batch>> ring_;
  std::mutex mutex_;
  std::condition_variable producerWait_;
  std::condition_variable consumerWait_;
  size_t head_ = 0;  // next to fill
  size_t tail_ = 0;  // next to drain
  bool stopping_ = false;
};

class WorkerPool {
 public:
  using Transform = std::function<void(Batch&)>;
  WorkerPool(size_t threads, Transform transform);
  ~WorkerPool();

  void push(Pipeline* pipeline, Batch* batch);
  void run(Batch& batch) { transform_(batch); }
  // Waits until no batch is queued or being transformed.
  void waitIdle();

 private:
  void loop();

  Transform transform_;
  std::mutex mutex_;
  std::condition_variable wait_;
  std::condition_variable idle_;
  size_t active_ = 0;
  std::deque<std::pair<Pipeline*, Batch*>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::engine
