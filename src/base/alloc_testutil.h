#pragma once
// Measures what a call allocates: the highest number of heap bytes that it holds at once on the
// calling thread. It replaces the binary's global operator new and delete, so include it in exactly
// one source file of a test binary.
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tessolink::testutil {

inline thread_local std::ptrdiff_t heapLive = 0;
inline thread_local std::ptrdiff_t heapPeak = 0;

// The most bytes that fn held at any one time beyond what the thread held before, as the allocator
// counts them (a request rounded up to its block).
template <typename F>
size_t PeakHeapBytes(F&& fn) {
  std::ptrdiff_t before = heapLive;
  heapPeak = heapLive;
  fn();
  return static_cast<size_t>(heapPeak - before);
}

}  // namespace tessolink::testutil

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  auto& live = tessolink::testutil::heapLive;
  live += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  if (live > tessolink::testutil::heapPeak) tessolink::testutil::heapPeak = live;
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  tessolink::testutil::heapLive -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
