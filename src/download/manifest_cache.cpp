/*
 * One process-wide slot, guarded by one mutex, holds the last stored catalogue with its base
 * address and store time. A lookup answers it only for the same base and while its age is within
 * the cache life, read from a clock that tests can replace.
 */
#include "download/manifest_cache.hpp"

#include <mutex>

namespace velmora::download {

namespace {

struct Slot {
  std::mutex lock;
  std::optional<std::string> base;
  std::optional<Manifest> manifest;
  std::chrono::steady_clock::time_point stored;
  std::function<std::chrono::steady_clock::time_point()> now;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::chrono::steady_clock::time_point now_of(const Slot& s) {
  // With no test clock installed, the steady clock is read.
  return s.now ? s.now() : std::chrono::steady_clock::now();
}

}  // namespace

void store_manifest_cache(std::string_view base, const Manifest& manifest) {
  Slot& s = slot();
  std::lock_guard lock(s.lock);
  s.base = std::string(base);
  s.manifest = manifest;
  s.stored = now_of(s);
}

std::optional<Manifest> lookup_manifest_cache(std::string_view base) {
  Slot& s = slot();
  std::lock_guard lock(s.lock);
  if (!s.manifest || s.base != base) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_of(s) - s.stored);
  // The age is truncated to whole seconds, so 59.9 s counts as 59 and is still served while 60 s
  // is a miss; a negative age, which only a test clock moved backwards can give, is also a miss.
  if (age.count() < 0 || age > kManifestCacheLife) return std::nullopt;
  return s.manifest;
}

void clear_manifest_cache() {
  Slot& s = slot();
  std::lock_guard lock(s.lock);
  s.base.reset();
  s.manifest.reset();
}

void set_manifest_cache_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  Slot& s = slot();
  std::lock_guard lock(s.lock);
  s.now = std::move(now);
}

}  // namespace velmora::download
