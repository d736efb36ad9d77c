#include "engine/rewind.hpp"

#include <fmt/format.h>

#include "engine/actions.hpp"

namespace velmora::engine {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::uint32_t day_of(std::int64_t msc) {
  return msc < 0 ? 0 : static_cast<std::uint32_t>(msc / kDayMs);
}

}  // namespace

std::expected<std::int64_t, std::string> rewind_engine(EngineState&, std::uint32_t, bool) {
  return std::unexpected(unbuilt_action_reason(domain::actions::StepBackward{}));
}

std::expected<std::vector<archive::TickRecord>, std::string> check_deep_rewind_span(
    const archive::TickSource& source, std::int64_t anchor_msc, std::int64_t target_msc) {
  const std::uint32_t a = day_of(anchor_msc);
  const std::uint32_t t = day_of(target_msc);
  if (t < a) {
    return std::unexpected(
        fmt::format("deep rewind span is inverted: anchor {} (day {}) is after target {} (day {})",
                    anchor_msc, a, target_msc, t));
  }
  const std::uint64_t days = std::uint64_t{t} - a + 1;
  if (days > kDeepRewindDayBound) {
    return std::unexpected(fmt::format("deep rewind span of {} days exceeds the {} day bound", days,
                                       kDeepRewindDayBound));
  }
  auto count = source.count_ticks(a, t);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > kDeepRewindTickBound) {
    return std::unexpected(fmt::format("deep rewind span of {} ticks exceeds the {} tick bound",
                                       *count, kDeepRewindTickBound));
  }
  return source.read_days(a, t);
}

}  // namespace velmora::engine
