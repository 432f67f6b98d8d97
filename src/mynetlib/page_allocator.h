// An allocator for buffers that a flood can grow to megabytes (the task
// queue's vectors): large requests are mapped from the system and unmapped
// when freed, so their memory goes back at once. Through malloc, freeing such
// a block would also raise glibc's trim threshold to twice its size, after
// which the heaps of the posting threads keep that much resident for good.
// Any thread; stateless.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace mynet {

template <typename T>
struct PageAllocator {
  using value_type = T;
  // Smaller requests stay with operator new (below malloc's mmap threshold).
  static constexpr size_t kMappedFrom = 64 * 1024;

  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom)
      ::operator delete(p);
    else
      ::munmap(p, bytes);
  }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const PageAllocator<U>&) const {
    return false;
  }
};

}  // namespace mynet
