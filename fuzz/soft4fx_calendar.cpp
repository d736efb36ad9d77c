// Soft4FX calendar files (.bin). A fault is one of the reader's messages and keeps nothing; a
// read keeps only valid, distinct events in time order and counts every record it turned away.
#include <string>
#include <unordered_set>

#include "calendar/event_store.hpp"
#include "calendar/soft4fx.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::fuzz::check;
  namespace cal = velmora::calendar;
  const auto parsed = cal::parse_soft4fx_calendar(std::span(data, size));
  if (!parsed) {
    const std::string& m = parsed.error();
    check(m == "soft4fx bin too short for header" ||
              m == "soft4fx header end_day before start_day" || m == "truncated timestamp" ||
              m == "truncated impact" || m == "truncated length prefix" ||
              m == "truncated string body" || m.starts_with("trailing bytes: off "),
          "unexpected fault", m);
    return 0;
  }
  check(parsed->events.size() + parsed->duplicates + parsed->rejected == parsed->declared,
        "records lost from the counts");
  check(parsed->reason.empty() == (parsed->duplicates + parsed->rejected == 0), "reason");
  std::unordered_set<std::uint64_t> ids;
  for (std::size_t i = 0; i < parsed->events.size(); ++i) {
    const auto& e = parsed->events[i];
    check(!cal::validate_calendar_event(e).has_value(), "an invalid event was kept");
    check(ids.insert(e.id).second, "an id was kept twice");
    check(i == 0 || parsed->events[i - 1].time_msc <= e.time_msc, "events out of order");
  }
  return 0;
}
