/*
 * Replaces the C allocation functions with wrappers that call glibc's __libc_ entry points and
 * keep a running total of usable block sizes. Frees subtract the same measure, so a block's two
 * entries cancel. Each change may raise the peak; a caller resets the peak, runs its work, then
 * reads it.
 */
#include "heap_accounting.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_peak{0};

void Track(int64_t delta) {
  int64_t now = g_heap.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop stops once another thread has stored an equal or
  // higher one.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
int64_t Usable(void* p) { return p ? static_cast<int64_t>(malloc_usable_size(p)) : 0; }
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Track(Usable(p));
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Track(Usable(p));
  return p;
}
void* realloc(void* old, size_t n) {
  int64_t before = Usable(old);
  void* p = __libc_realloc(old, n);
  if (p != nullptr) {
    Track(Usable(p) - before);
  } else if (n == 0) {
    // glibc has freed the old block here; a null for a nonzero n leaves it allocated and counted.
    Track(-before);
  }
  return p;
}
void free(void* p) {
  // The size must be read while the block still exists.
  Track(-Usable(p));
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  Track(Usable(p));
  return p;
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace tarnix::bench {

int64_t HeapInUse() { return g_heap.load(); }

int64_t ResetHeapPeak() {
  int64_t now = g_heap.load();
  g_peak.store(now);
  return now;
}

int64_t HeapPeak() { return g_peak.load(); }

}  // namespace tarnix::bench
