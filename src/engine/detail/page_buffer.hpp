#pragma once
// Memory for packet batches taken from the kernel page by page. A page costs nothing until it is
// first written, and release() hands the written ones back while the mapping stays: an idle
// engine holds no batch memory, and a busy one grows to what its traffic touches.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace quorvel::engine {

class PageBuffer {
 public:
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives the pages back; they read as zeros when next touched.
  void release();

  // The buffer as `count` objects of T, for which all-zero bytes must be a valid value.
  template <class T>
  std::span<T> as(size_t count) const {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    return {reinterpret_cast<T*>(data_), count};
  }

 private:
  uint8_t* data_;
  size_t size_;
};

}  // namespace quorvel::engine
