#include "engine/tick_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace velmora::engine {

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Only whole huge pages inside the storage: the advice covers pages, and the allocation's
  // edges may share theirs with other allocations.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  // Advice only: where the kernel has no huge pages to give, the storage works as before.
  if (data != nullptr && last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace velmora::engine
