#pragma once
// Batches of packets moving through three stages: one thread fills a batch, any worker
// transforms it (encryption or decryption), and the batches are drained in the order they were
// filled, by whichever thread completes the oldest one. The order of packets is therefore kept
// end to end while the expensive middle stage runs on every core. Locks are taken once per
// batch, never per packet.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/detail/endpoint.hpp"
#include "engine/detail/page_buffer.hpp"

namespace quorvel::engine {

class Peer;
struct Keypair;

// One packet of a batch. The batch holds the peers and sessions its packets point to.
struct PacketSlot {
  uint8_t* data = nullptr;  // the message: transport header, then payload
  uint32_t length = 0;      // outbound: plaintext length; inbound: message length, then plaintext length
  bool ok = false;
  uint64_t counter = 0;
  Peer* peer = nullptr;
  Keypair* keypair = nullptr;
  Endpoint source;  // inbound: where the datagram came from
};

// The slots and packet bytes live in page buffers: a batch that was never filled costs no
// memory, and an idle pipeline gives what it touched back.
struct Batch {
  enum class State { Free, Filling, Queued, Done };
  Batch(bool outbound, size_t slots, size_t bytes);

  State state = State::Free;
  const bool outbound;
  size_t count = 0;
  PageBuffer slotMemory;
  PageBuffer memory;  // the packets' bytes
  std::span<PacketSlot> packets;
  // One reference for each run of packets of one peer or session, instead of one per packet.
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::shared_ptr<Keypair>> keypairs;
  bool touched = false;  // filled since its memory was last released

  void holdPeer(Peer& peer);
  void holdKeypair(const std::shared_ptr<Keypair>& keypair) {
    if (keypairs.empty() || keypairs.back() != keypair) keypairs.push_back(keypair);
  }
  void reset() {
    count = 0;
    peers.clear();
    keypairs.clear();
  }
  void releaseMemory() {
    slotMemory.release();
    memory.release();
    touched = false;
  }
};

class WorkerPool;

class Pipeline {
 public:
  using Stage = std::function<void(Batch&)>;
  // `depth` batches of `slots` packets in `bytes` of memory each.
  Pipeline(WorkerPool& workers, size_t depth, bool outbound, size_t slots, size_t bytes, Stage drain);

  // Producer: the next batch to fill, waiting while all are in flight; null when stopping.
  Batch* acquire();
  // Producer: hands the filled batch to the workers, or, when it is so small that waking a
  // worker would cost more than the work, transforms it on the spot (and then drains it too
  // when nothing older is pending: a lone packet, a ping, crosses no thread at all).
  void submit(Batch* batch, bool inline_);
  // Worker: the batch is transformed; drains what is ready.
  void complete(Batch* batch);
  // Producer, when traffic has stopped: gives back the memory of the batches not in flight, the
  // one it is filling (`own`) included.
  void releaseIdle(Batch& own);
  // Producer: whether a batch was taken since the last releaseIdle.
  bool holdsMemory() const { return holdsMemory_; }

  void stop();
  void restart();

 private:
  void drainReady();

  WorkerPool& workers_;
  Stage drain_;
  bool draining_ = false;  // somebody is draining the oldest batch
  std::vector<std::unique_ptr<Batch>> ring_;
  std::mutex mutex_;
  std::condition_variable producerWait_;
  size_t head_ = 0;  // next to fill
  size_t tail_ = 0;  // next to drain
  bool stopping_ = false;
  bool holdsMemory_ = false;  // the producer's own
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
  void stopAndJoin();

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
