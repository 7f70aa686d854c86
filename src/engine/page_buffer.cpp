/*
 * Owns a private anonymous memory mapping for the object's lifetime; the constructor throws
 * std::bad_alloc if the mapping fails.
 */
#include "engine/detail/page_buffer.hpp"

#include <sys/mman.h>

#include <new>

namespace quorvel::engine {

PageBuffer::PageBuffer(size_t size) : size_(size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(mapped);
}

PageBuffer::~PageBuffer() { ::munmap(data_, size_); }

// The address range stays mapped, and the next access finds zeroed pages.
void PageBuffer::release() { ::madvise(data_, size_, MADV_DONTNEED); }

}  // namespace quorvel::engine
