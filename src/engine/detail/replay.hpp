#pragma once
// Sliding replay window over 64-bit counters, kept as a ring of bit blocks (RFC 6479), so that
// moving the window forward clears whole blocks instead of shifting bits.

#include <array>
#include <cstdint>

namespace quorvel::engine {

constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1

class ReplayWindow {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 64;  // a power of two
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 4032 counters

  // Accepts a counter seen for the first time and within the window, and records it.
  bool accept(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    uint64_t block = counter / kBlockBits;
    if (counter > last_ || empty_) {
      uint64_t current = last_ / kBlockBits;
      uint64_t advance = empty_ ? kRingBlocks : block - current;
      if (advance > kRingBlocks) advance = kRingBlocks;
      for (uint64_t i = 1; i <= advance; ++i) ring_[(current + i) % kRingBlocks] = 0;
      if (empty_) ring_[current % kRingBlocks] = 0;
      last_ = counter;
      empty_ = false;
    } else if (last_ - counter > kWindowSize) {
      return false;
    }
    uint64_t bit = uint64_t{1} << (counter % kBlockBits);
    uint64_t& slot = ring_[block % kRingBlocks];
    if (slot & bit) return false;
    slot |= bit;
    return true;
  }

 private:
  std::array<uint64_t, kRingBlocks> ring_{};
  uint64_t last_ = 0;
  bool empty_ = true;
};

}  // namespace quorvel::engine
