#include "engine/detail/pipeline.hpp"

namespace quorvel::engine {

Pipeline::Pipeline(WorkerPool& workers, size_t depth, const Stage& initialise, Stage drain)
    : workers_(workers), drain_(std::move(drain)) {
  for (size_t i = 0; i < depth; ++i) {
    ring_.push_back(std::make_unique<Batch>());
    initialise(*ring_.back());
  }
}

Batch* Pipeline::acquire() {
  std::unique_lock lock(mutex_);
  producerWait_.wait(lock, [&] { return stopping_ || ring_[head_ % ring_.size()]->state == Batch::State::Free; });
  if (stopping_) return nullptr;
  Batch* batch = ring_[head_ % ring_.size()].get();
  batch->state = Batch::State::Filling;
  ++head_;
  return batch;
}

void Pipeline::submit(Batch* batch, bool inline_) {
  if (inline_) {
    workers_.run(*batch);
    bool drainHere;
    {
      std::lock_guard lock(mutex_);
      batch->state = Batch::State::Done;
      drainHere = !draining_ && ring_[tail_ % ring_.size()].get() == batch;
      if (drainHere) draining_ = true;
    }
    if (drainHere) {
      drain_(*batch);
      release(batch);
    } else {
      consumerWait_.notify_one();
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    batch->state = Batch::State::Queued;
  }
  workers_.push(this, batch);
}

void Pipeline::complete(Batch* batch) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    batch->state = Batch::State::Done;
    wake = ring_[tail_ % ring_.size()].get() == batch;
  }
  if (wake) consumerWait_.notify_one();
}

Batch* Pipeline::next() {
  std::unique_lock lock(mutex_);
  consumerWait_.wait(lock, [&] {
    return stopping_ || (!draining_ && ring_[tail_ % ring_.size()]->state == Batch::State::Done);
  });
  if (stopping_) return nullptr;
  draining_ = true;
  return ring_[tail_ % ring_.size()].get();
}

void Pipeline::release(Batch* batch) {
  batch->reset();
  bool nextDone;
  {
    std::lock_guard lock(mutex_);
    batch->state = Batch::State::Free;
    ++tail_;
    draining_ = false;
    nextDone = ring_[tail_ % ring_.size()]->state == Batch::State::Done;
  }
  producerWait_.notify_one();
  // Waking the consumer for nothing would cost a context switch per packet.
  if (nextDone) consumerWait_.notify_one();
}

void Pipeline::drainLoop() {
  while (Batch* batch = next()) {
    drain_(*batch);
    release(batch);
  }
}

void Pipeline::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  producerWait_.notify_all();
  consumerWait_.notify_all();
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
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wait_.notify_all();
  for (auto& thread : threads_) thread.join();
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
