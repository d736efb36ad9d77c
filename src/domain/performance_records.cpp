/*
 * Renders closed-trade statistics as compact JSON text through json::to_compact.
 */
#include "domain/performance_records.hpp"

namespace velmora::domain {

std::string write_performance_stats(const PerformanceStats& stats) {
  return json::to_compact(stats);
}

}  // namespace velmora::domain
