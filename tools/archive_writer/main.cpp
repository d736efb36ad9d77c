// archive_writer: writes a tick archive from "second,bid,ask" lines or synthetic FX days.
//
//   archive_writer [--digits N] [--style minimal|both] [--start-day D] [--end-day D]
//                  [--compact-table] OUT.zelk < ticks.csv
//   archive_writer --synthetic FIRST-DATE DAYS TICKS-PER-DAY [--digits N] OUT.zelk
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "common/days.hpp"

namespace aw = velmora::archive_writer;

namespace {
int usage() {
  std::cerr << "usage: archive_writer [--digits N] [--style minimal|both] [--start-day D] "
               "[--end-day D] [--compact-table] OUT.zelk < ticks.csv\n"
               "       archive_writer --synthetic FIRST-DATE DAYS TICKS-PER-DAY [--digits N] "
               "OUT.zelk\n";
  return 2;
}
// Accepts an argument only when all of it is an unsigned decimal number: stoull throwing (no
// digits, out of range) or leaving trailing characters such as "12x" both give nullopt.
std::optional<std::uint64_t> number(const std::string& s) {
  try {
    std::size_t used = 0;
    const unsigned long long v = std::stoull(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  aw::TickArchiveOptions opt;
  std::optional<std::string> out;
  std::optional<std::int64_t> synth_first;
  std::uint64_t synth_days = 0;
  std::uint64_t synth_ticks = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument as a number and moves i past it; when no argument follows, it
    // yields nothing, so a trailing "--digits" reaches usage.
    auto value = [&]() -> std::optional<std::uint64_t> {
      return i + 1 < args.size() ? number(args[++i]) : std::nullopt;
    };
    if (a == "--digits") {
      const auto v = value();
      if (!v) return usage();
      opt.digits = static_cast<std::uint32_t>(*v);
    } else if (a == "--start-day") {
      const auto v = value();
      if (!v) return usage();
      opt.start_day = static_cast<std::uint32_t>(*v);
    } else if (a == "--end-day") {
      const auto v = value();
      if (!v) return usage();
      opt.end_day = static_cast<std::uint32_t>(*v);
    } else if (a == "--compact-table") {
      opt.reserve_full_table = false;
    } else if (a == "--style" && i + 1 < args.size()) {
      const std::string& s = args[++i];
      if (s == "minimal") {
        opt.style = aw::FlagStyle::Minimal;
      } else if (s == "both") {
        opt.style = aw::FlagStyle::AlwaysBoth;
      } else {
        return usage();
      }
    } else if (a == "--synthetic" && i + 3 < args.size()) {
      synth_first = velmora::common::parse_date(args[i + 1]);
      const auto d = number(args[i + 2]);
      const auto t = number(args[i + 3]);
      if (!synth_first || !d || !t) return usage();
      synth_days = *d;
      synth_ticks = *t;
      i += 3;
    } else if (!a.empty() && a[0] != '-' && !out) {
      out = a;
    } else {
      return usage();
    }
  }
  if (!out) return usage();

  std::vector<aw::WriterTick> ticks;
  // Day numbers run consecutively from the parsed first date: first day 19000 with DAYS 3 gives
  // days 19000, 19001 and 19002, each day's ticks appended after the previous day's.
  if (synth_first) {
    for (std::uint64_t k = 0; k < synth_days; ++k) {
      const auto day = static_cast<std::uint32_t>(*synth_first + static_cast<std::int64_t>(k));
      const auto d = aw::synthetic_fx_day(day, synth_ticks, 1);
      ticks.insert(ticks.end(), d.begin(), d.end());
    }
  } else {
    const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
    auto parsed = aw::parse_tick_csv(text, opt.digits);
    if (!parsed) {
      std::cerr << "archive_writer: " << parsed.error() << '\n';
      return 1;
    }
    ticks = std::move(*parsed);
  }
  // The day range, flag style and table options are applied only here, so they also affect
  // synthetic ticks.
  const auto bytes = aw::archive_from_ticks(ticks, opt);
  if (auto r = aw::write_file(*out, bytes); !r) {
    std::cerr << "archive_writer: " << r.error() << '\n';
    return 1;
  }
  return 0;
}
