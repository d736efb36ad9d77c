/*
 * Replaces the global operator new and delete forms so that each block carries its requested size
 * in a header, which keeps a running total of live bytes and a high-water mark in atomics.
 * reset_heap_peak sets both the base and the peak to the current total, and heap_peak_growth then
 * reports how far the peak has risen above that base.
 */
#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_base{0};

// The size lives in front of the block, in a slot wide enough to keep the block aligned.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t n) {
  void* raw = std::malloc(n + kHeader);
  // The nothrow forms below catch this and return nullptr instead.
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = n;
  const std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // Raises the peak only when this total is higher; a failed exchange reloads peak, so a larger
  // value stored by another thread ends the loop.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  char* raw = static_cast<char*>(p) - kHeader;
  // Subtracts the size written by allocate, so each pointer freed here must have come from
  // allocate.
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(raw));
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
// The size argument is ignored; the size stored in the header is used.
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}

namespace velmora::calendar::testing {

void reset_heap_peak() {
  const std::size_t live = g_live.load();
  g_base.store(live);
  g_peak.store(live);
}

std::size_t heap_peak_growth() {
  const std::size_t peak = g_peak.load();
  const std::size_t base = g_base.load();
  // Returns 0 rather than wrapping when the peak is not above the base.
  return peak > base ? peak - base : 0;
}

}  // namespace velmora::calendar::testing
