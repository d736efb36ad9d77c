/*
 * Converts between logical and physical units, runs work on the host's main thread and waits for
 * it, and derives logical getters from a window's physical values and scale. Conversions to
 * physical round and saturate, while those to logical divide without rounding. Every conversion
 * treats a scale that is not a positive finite number as 1.
 */
#include "host/window_host.hpp"

#include <algorithm>
#include <future>
#include <limits>

namespace velmora::host {
namespace {

// Rounds half away from zero and saturates at the type's limits, with NaN giving 0. For uint32:
// 2.5 gives 3, -0.4 and -7 give 0, and 5e9 gives 4294967295.
template <class Int>
Int round_clamped(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  double lo = static_cast<double>(std::numeric_limits<Int>::min());
  double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (r <= lo) return std::numeric_limits<Int>::min();
  if (r >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

// A zero, negative, infinite or NaN scale would divide by zero or flip signs, so 1.0 is used
// instead.
double usable_scale(double scale) {
  return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

}  // namespace

PhysicalSize to_physical(LogicalSize size, double scale) {
  scale = usable_scale(scale);
  return {round_clamped<std::uint32_t>(size.width * scale),
          round_clamped<std::uint32_t>(size.height * scale)};
}

LogicalSize to_logical(PhysicalSize size, double scale) {
  scale = usable_scale(scale);
  // For example, 1920 physical pixels at scale 1.5 give 1280 logical, kept as a double.
  return {size.width / scale, size.height / scale};
}

PhysicalPosition to_physical(LogicalPosition position, double scale) {
  scale = usable_scale(scale);
  return {round_clamped<std::int32_t>(position.x * scale),
          round_clamped<std::int32_t>(position.y * scale)};
}

LogicalPosition to_logical(PhysicalPosition position, double scale) {
  scale = usable_scale(scale);
  return {position.x / scale, position.y / scale};
}

Result<> WindowHost::run_on_main(std::function<void()> task) {
  // On the main thread the task runs directly, and an exception from it reaches the caller instead
  // of becoming an error Result.
  if (is_main_thread()) {
    task();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Exceptions from the task are carried in the promise and rethrown by finished.get() below,
  // where they become the error text.
  bool posted = post([done, task = std::move(task)] {
    try {
      task();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!posted) return std::unexpected(std::string("the window host has exited"));
  try {
    finished.get();
  } catch (const std::future_error&) {
    // Dropped unrun: the host exited first.
    return std::unexpected(std::string("the window host has exited"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("task failed on the host main loop"));
  }
  return {};
}

// The size and the scale are two separate queries; the first one that fails has its error returned
// unchanged.
Result<LogicalSize> inner_size_logical(Window& window) {
  auto size = window.inner_size();
  if (!size) return std::unexpected(size.error());
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  return to_logical(*size, *scale);
}

Result<LogicalPosition> outer_position_logical(Window& window) {
  auto position = window.outer_position();
  if (!position) return std::unexpected(position.error());
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  return to_logical(*position, *scale);
}

}  // namespace velmora::host
