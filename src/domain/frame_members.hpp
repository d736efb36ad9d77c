#pragma once
// Member forms of the state frame that no other record uses.
#include <cstdint>

#include "common/json/record.hpp"

namespace velmora::domain {

// A proposed stop-loss (is_sl) or take-profit level of a ticket, awaiting confirmation.
// Written as the array [ticket, is_sl, price].
struct PointerLeg {
  std::uint64_t ticket = 0;
  bool is_sl = false;
  double price = 0;

  bool operator==(const PointerLeg&) const = default;
};

}  // namespace velmora::domain

namespace velmora::json {

template <>
struct Codec<domain::PointerLeg> {
  static constexpr std::string_view kExpected = "a tuple of size 3";

  static void write(Writer& w, const domain::PointerLeg& leg) {
    w.begin_array();
    w.u64_value(leg.ticket);
    w.bool_value(leg.is_sl);
    w.f64_value(leg.price);
    w.end_array();
  }

  template <class Src>
  static bool read(Src& s, domain::PointerLeg& out) {
    if (s.peek() != Kind::kArray) return s.fail_invalid_type(kExpected);
    if (!s.begin_array()) return false;
    for (std::size_t i = 0; i < 3; ++i) {
      const Step step = s.next_element();
      if (step == Step::kError) return false;
      if (step == Step::kEnd) return s.fail_in_container(invalid_length(i, kExpected), ']');
      const bool ok = i == 0   ? Codec<std::uint64_t>::read(s, out.ticket)
                      : i == 1 ? Codec<bool>::read(s, out.is_sl)
                               : Codec<double>::read(s, out.price);
      if (!ok) {
        s.place_in_container(']');
        return false;
      }
    }
    return s.end_array();
  }
};

}  // namespace velmora::json
