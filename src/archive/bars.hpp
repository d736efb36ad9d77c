#pragma once
// Timeframes, bar buckets and the bar builders shared by history loading and live bars. Bars
// are built from bid prices only, and only from valid ones (positive and finite): a day whose
// first entry set only the ask carries bid 0 until its first bid, which must not become a low.
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive/tick_format.hpp"
#include "domain/event_payloads.hpp"

namespace velmora::archive {

enum class BucketKind { Fixed, Week, Month };

struct Timeframe {
  std::string_view name;
  std::int64_t length_ms;
  BucketKind kind;
};

inline constexpr std::array<Timeframe, 23> kTimeframes = {{
    {"S1", 1'000, BucketKind::Fixed},          {"S5", 5'000, BucketKind::Fixed},
    {"S10", 10'000, BucketKind::Fixed},        {"S15", 15'000, BucketKind::Fixed},
    {"S30", 30'000, BucketKind::Fixed},        {"M1", 60'000, BucketKind::Fixed},
    {"M2", 120'000, BucketKind::Fixed},        {"M3", 180'000, BucketKind::Fixed},
    {"M5", 300'000, BucketKind::Fixed},        {"M10", 600'000, BucketKind::Fixed},
    {"M15", 900'000, BucketKind::Fixed},       {"M30", 1'800'000, BucketKind::Fixed},
    {"M45", 2'700'000, BucketKind::Fixed},     {"H1", 3'600'000, BucketKind::Fixed},
    {"H2", 7'200'000, BucketKind::Fixed},      {"H3", 10'800'000, BucketKind::Fixed},
    {"H4", 14'400'000, BucketKind::Fixed},     {"H6", 21'600'000, BucketKind::Fixed},
    {"H8", 28'800'000, BucketKind::Fixed},     {"H12", 43'200'000, BucketKind::Fixed},
    {"D1", 86'400'000, BucketKind::Fixed},     {"W1", 604'800'000, BucketKind::Week},
    {"MN1", 2'592'000'000, BucketKind::Month},
}};

// Exact, case-sensitive name lookup.
std::optional<Timeframe> find_timeframe(std::string_view name);
std::optional<std::int64_t> timeframe_ms(std::string_view name);

// Start of the bucket holding time t (ms); saturates instead of overflowing.
std::int64_t bucket_start(BucketKind kind, std::int64_t length_ms, std::int64_t t);
inline std::int64_t bucket_start(const Timeframe& tf, std::int64_t t) {
  return bucket_start(tf.kind, tf.length_ms, t);
}

// Start of the bucket after the one that starts at `start` (a bucket_start result); every time
// in [start, bucket_end) lies in that bucket. Saturates at the i64 maximum.
std::int64_t bucket_end(BucketKind kind, std::int64_t length_ms, std::int64_t start);

inline bool is_valid_price(double p) {
  return std::isfinite(p) && p > 0.0;
}

// One candle as the chart gets it (the domain record, with its JSON form).
using BarPoint = domain::BarPoint;

struct BarAccumulator {
  std::int64_t open_time = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  std::int64_t close_time = 0;
  double close = 0.0;
};

// Time-ordered accumulation: the earliest time gives the open and the latest the close; among
// equal times the first seen keeps the open and the last seen takes the close, so ticks folded
// in the archive's order give the same bar as the live builder, which takes them in sequence.
void fold_tick(std::optional<BarAccumulator>& acc, std::int64_t t, double price);
// Merges a finished bar opened at bar.t_msc.
void fold_bar(std::optional<BarAccumulator>& acc, const BarPoint& bar);
inline BarPoint to_bar_point(std::int64_t bucket, const BarAccumulator& a) {
  return BarPoint{bucket, a.open, a.high, a.low, a.close, false};
}

// Builds the M1 bars of one UTC day from ticks handed over in chunks.
class M1DayBuilder {
 public:
  explicit M1DayBuilder(std::uint32_t day);
  void add(std::span<const TickRecord> ticks);
  // Bars ascending by open time; ticks of neighbouring days keep their own minutes.
  std::vector<BarPoint> finish() const;

 private:
  std::int64_t day_start_;
  std::vector<BarAccumulator> slots_;
  std::vector<std::uint8_t> used_;
  std::map<std::int64_t, std::optional<BarAccumulator>> outside_;
};

std::vector<BarPoint> build_m1_day(std::uint32_t day, std::span<const TickRecord> ticks);

// Keeps, in place and in order, the bars with from_msc <= t_msc < until_msc.
void retain_bars_in_window(std::vector<BarPoint>& bars, std::int64_t from_msc,
                           std::int64_t until_msc);

}  // namespace velmora::archive
