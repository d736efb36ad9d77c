#pragma once
// The last server catalogue, kept for one minute so that the listing, the year sizes and a job
// started right after them do not fetch it again. One slot, keyed by the base address.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/requests.hpp"

namespace velmora::download {

// A stored catalogue is usable while its age in whole seconds is at most 59.
inline constexpr std::chrono::seconds kManifestCacheLife{59};

void store_manifest_cache(std::string_view base, const Manifest& manifest);
// The stored catalogue of `base` when it is younger than the cache life.
std::optional<Manifest> lookup_manifest_cache(std::string_view base);
void clear_manifest_cache();

// Tests move the cache's clock (empty: the steady clock).
void set_manifest_cache_clock(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace velmora::download
