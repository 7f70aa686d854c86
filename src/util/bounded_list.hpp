#pragma once
// What an input read whole (a backup, a wg-quick file) gives one entry per part for: problems,
// clients skipped. The first entries are kept, the rest only counted, so that the answer and the
// memory it takes stay small however many parts the input holds.

#include <cstddef>
#include <vector>

namespace quorvel::util {

inline constexpr size_t kMostListed = 100;

template <class T>
class BoundedList {
 public:
  void add(T entry) {
    if (first_.size() < kMostListed) first_.push_back(std::move(entry));
    else ++more_;
  }

  // The first kMostListed entries, in the order they came.
  const std::vector<T>& first() const { return first_; }
  // How many came after those.
  size_t more() const { return more_; }
  bool empty() const { return first_.empty(); }
  // Counts `count` entries beyond the kept ones (those another list could not keep).
  void countMore(size_t count) { more_ += count; }

 private:
  std::vector<T> first_;
  size_t more_ = 0;
};

}  // namespace quorvel::util
