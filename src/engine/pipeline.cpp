#include "engine/detail/pipeline.hpp"

#include "engine/detail/peer.hpp"

namespace quorvel::engine {

Batch::Batch(bool isOutbound, size_t slots, size_t bytes)
    : outbound(isOutbound),
      slotMemory(slots * sizeof(PacketSlot)),
      memory(bytes),
      packets(slotMemory.as<PacketSlot>(slots)) {}

void Batch::holdPeer(Peer& peer) {
  if (peers.empty() || peers.back().get() != &peer) peers.push_back(peer.shared_from_this());
}

Pipeline::Pipeline(WorkerPool& workers, size_t depth, bool outbound, size_t slots, size_t bytes, Stage drain)
    : workers_(workers), drain_(std::move(drain)) {
  for (size_t i = 0; i < depth; ++i) ring_.push_back(std::make_unique<Batch>(outbound, slots, bytes));
}

Batch* Pipeline::acquire() {
  std::unique_lock lock(mutex_);
  producerWait_.wait(lock, [&] { return stopping_ || ring_[head_ % ring_.size()]->state == Batch::State::Free; });
  if (stopping_) return nullptr;
  Batch* batch = ring_[head_ % ring_.size()].get();
  batch->state = Batch::State::Filling;
  batch->touched = true;
  holdsMemory_ = true;
  ++head_;
  return batch;
}

void Pipeline::submit(Batch* batch, bool inline_) {
  if (inline_) {
    workers_.run(*batch);
    complete(batch);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    batch->state = Batch::State::Queued;
  }
  workers_.push(this, batch);
}

void Pipeline::complete(Batch* batch) {
  {
    std::lock_guard lock(mutex_);
    batch->state = Batch::State::Done;
  }
  drainReady();
}

// Whoever completes the oldest batch drains it, and the done ones behind it: no thread waits
// for the drain stage and no wake-up is needed to run it.
void Pipeline::drainReady() {
  for (;;) {
    Batch* batch;
    {
      std::lock_guard lock(mutex_);
      batch = ring_[tail_ % ring_.size()].get();
      if (draining_ || stopping_ || batch->state != Batch::State::Done) return;
      draining_ = true;
    }
    drain_(*batch);
    batch->reset();
    {
      std::lock_guard lock(mutex_);
      batch->state = Batch::State::Free;
      ++tail_;
      draining_ = false;
    }
    producerWait_.notify_one();
  }
}

void Pipeline::releaseIdle(Batch& own) {
  std::vector<Batch*> idle{&own};
  {
    std::lock_guard lock(mutex_);
    for (auto& batch : ring_)
      if (batch->state == Batch::State::Free && batch->touched) idle.push_back(batch.get());
  }
  // Only the producer takes free batches, so these stay unused while their pages go back.
  for (Batch* batch : idle) batch->releaseMemory();
  holdsMemory_ = false;
}

void Pipeline::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  producerWait_.notify_all();
}

// Only called when producer, consumer and workers are idle: every batch goes back to free.
void Pipeline::restart() {
  std::lock_guard lock(mutex_);
  for (auto& batch : ring_) {
    batch->reset();
    batch->state = Batch::State::Free;
  }
  head_ = tail_ = 0;
  draining_ = false;
  stopping_ = false;
}

WorkerPool::WorkerPool(size_t threads, Transform transform) : transform_(std::move(transform)) {
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  } catch (...) {
    // No destructor runs for a constructor that throws: the threads made so far are joined here.
    stopAndJoin();
    throw;
  }
}

WorkerPool::~WorkerPool() { stopAndJoin(); }

void WorkerPool::stopAndJoin() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wait_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::push(Pipeline* pipeline, Batch* batch) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(pipeline, batch);
  }
  wait_.notify_one();
}

void WorkerPool::loop() {
  for (;;) {
    std::pair<Pipeline*, Batch*> job;
    {
      std::unique_lock lock(mutex_);
      wait_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_ && queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
      ++active_;
    }
    transform_(*job.second);
    job.first->complete(job.second);
    {
      std::lock_guard lock(mutex_);
      --active_;
    }
    idle_.notify_all();
  }
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && active_ == 0; });
}

}  // namespace quorvel::engine
