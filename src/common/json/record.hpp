#pragma once
// Declarative JSON binding of records. A record states its members once:
//
//   constexpr auto describe(std::type_identity<VirtualAccount>) {
//     using R = VirtualAccount;
//     return json::record<R>("VirtualAccount",
//                            json::member("balance", &R::balance),
//                            json::member("swap_paid", &R::swap_paid, json::kDefault));
//   }
//
// and both writers (compact and pretty) and both readers (text and parsed value) work from that
// table: members are written in table order; an object may give them in any order, skips
// unknown members (or refuses them, when the read asks so) and refuses repeated ones; an array
// gives the values in table order.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json/errors.hpp"
#include "common/json/source.hpp"
#include "common/json/text_reader.hpp"
#include "common/json/writer.hpp"

namespace velmora::json {

// When a member may be left out:
//  kRequired - an object without it fails ("missing field"), an array must reach it;
//  kOptional - an object may leave it out (it keeps its initial value), an array must reach it;
//  kDefault  - both forms may leave it out.
enum class Presence : std::uint8_t { Required, Optional, Default };
inline constexpr Presence kRequired = Presence::Required;
inline constexpr Presence kOptional = Presence::Optional;
inline constexpr Presence kDefault = Presence::Default;

// Whether the writers leave the member out while it is empty (an empty list, an absent value).
enum class Omit : std::uint8_t { Never, WhenEmpty };
inline constexpr Omit kOmitWhenEmpty = Omit::WhenEmpty;

template <class C, class R, class M>
struct Member {
  using codec = C;
  std::string_view name;
  M R::*ptr;
  Presence presence;
  Omit omit;
};

// `C` names a codec other than the member type's own (for example a protection level).
template <class C = void, class R, class M>
constexpr auto member(std::string_view name, M R::*ptr, Presence presence = kRequired,
                      Omit omit = Omit::Never) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Member<Chosen, R, M>{name, ptr, presence, omit};
}

template <class R, class... Ms>
struct Record {
  std::string_view name;
  std::tuple<Ms...> members;
};

template <class R, class... Ms>
constexpr Record<R, Ms...> record(std::string_view name, Ms... members) {
  static_assert(sizeof...(Ms) <= 64, "a record tracks its members in a 64-bit set");
  return {name, {members...}};
}

template <class T>
concept Described = requires {
  describe(std::type_identity<T>{});
};

template <Described T>
inline constexpr auto kDescription = describe(std::type_identity<T>{});

template <Described T>
inline constexpr std::size_t kMemberCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(kDescription<T>.members)>>;

// ---------------------------------------------------------------------------------------------
// Enums written by name. A table lists every accepted name in order; the first name of a value
// is the one written. `fallback` is written for a value the table does not name.

template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

template <class E>
struct EnumNames {
  std::span<const EnumName<E>> accepted;
  E fallback;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  enum_names(std::type_identity<E>{});
};

// Enums written as their number and read from a number, a digit string or a name.
template <class E>
struct NumberEnumInfo {
  std::string_view name;         // "PlaybackState"
  std::string_view expectation;  // sentence used by the invalid-type failure
  std::int64_t count;            // values are 0 .. count-1
  std::span<const EnumName<E>> accepted_strings;
};

template <class E>
concept NumberEnum = std::is_enum_v<E> && requires {
  number_enum(std::type_identity<E>{});
};

// ---------------------------------------------------------------------------------------------
// Externally tagged enums: a name string, or an object with the name as its only member and the
// data as the member's value.

inline constexpr std::string_view kSingleKey = "map with a single key";

template <class Src>
bool read_variant_head(Src& s, std::string& name, bool& has_data) {
  has_data = false;
  switch (s.peek()) {
    case Kind::kString:
      return s.read_string(name);
    case Kind::kObject: {
      if constexpr (!Src::kFromText) {
        if (s.object_size() != 1) return s.fail(invalid_value("map", kSingleKey));
      }
      if (!s.begin_object()) return false;
      const Step step = s.next_key(name);
      if (step == Step::kError) return false;
      if (step == Step::kEnd) return s.fail_in_container(invalid_value("map", kSingleKey), '}');
      has_data = true;
      return true;
    }
    default:
      return s.fail_invalid_type(Src::kFromText ? "variant identifier" : "string or map");
  }
}

// Data of a variant without data: nothing, or null.
template <class Src>
bool read_unit_data(Src& s, bool has_data) {
  if (!has_data) return true;
  if (!s.member_value()) return false;
  if (s.peek() == Kind::kNull) return s.read_null();
  return s.fail_invalid_type("unit");
}

template <class Src>
bool end_variant(Src& s, bool has_data) {
  if (!has_data) return true;
  std::string extra;
  const Step step = s.next_key(extra);
  if (step == Step::kEnd) return s.end_object();
  if (step == Step::kItem) return s.fail(invalid_value("map", kSingleKey));
  return false;
}

// ---------------------------------------------------------------------------------------------
// Records

template <Described R>
int find_member(std::string_view key) {
  int found = -1;
  int i = 0;
  std::apply([&](const auto&... m) { ((m.name == key ? (found = i, true) : (++i, false)) || ...); },
             kDescription<R>.members);
  return found;
}

template <class Src, Described R>
bool read_member_at(Src& s, R& out, int index) {
  bool ok = false;
  int i = 0;
  std::apply(
      [&](const auto&... m) {
        ((i++ == index ? (ok = std::remove_cvref_t<decltype(m)>::codec::read(s, out.*(m.ptr)), true)
                       : false) ||
         ...);
      },
      kDescription<R>.members);
  return ok;
}

template <Described R>
std::string struct_expectation() {
  return "struct " + std::string(kDescription<R>.name);
}

// The member names in table order, for the unknown-field failure.
template <Described R>
inline constexpr auto kMemberNames = std::apply(
    [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; },
    kDescription<R>.members);

template <class Src, Described R>
bool read_record_object(Src& s, R& out) {
  if (!s.begin_object()) return false;
  std::uint64_t seen = 0;
  std::string key;
  for (;;) {
    const Step step = s.next_key(key);
    if (step == Step::kError) return false;
    if (step == Step::kEnd) break;
    const int index = find_member<R>(key);
    if (index < 0) {
      if (s.deny_unknown_members())
        return s.fail_in_container(unknown_field(key, kMemberNames<R>), '}');
      if (!s.member_value() || !s.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return s.fail_in_container(duplicate_field(key), '}');
    seen |= bit;
    if (!s.member_value()) return false;
    if (!read_member_at(s, out, index)) {
      s.place_in_container('}');
      return false;
    }
  }
  std::string_view missing;
  int i = 0;
  std::apply(
      [&](const auto&... m) {
        ((missing.empty() && m.presence == kRequired && (seen & (std::uint64_t{1} << i)) == 0
              ? (missing = m.name, 0)
              : 0,
          ++i),
         ...);
      },
      kDescription<R>.members);
  if (!missing.empty()) return s.fail_in_container(missing_field(missing), '}');
  return s.end_object();
}

template <class Src, Described R>
bool read_record_array(Src& s, R& out) {
  if (!s.begin_array()) return false;
  bool ended = false;
  bool ok = true;
  std::size_t i = 0;
  auto one = [&](const auto& m) {
    const std::size_t index = i++;
    if (!ok) return;
    if (!ended) {
      const Step step = s.next_element();
      if (step == Step::kError) {
        ok = false;
        return;
      }
      ended = step == Step::kEnd;
    }
    if (ended) {
      if (m.presence != kDefault) {
        ok = s.fail_in_container(
            invalid_length(index, struct_with_elements(kDescription<R>.name, kMemberCount<R>)),
            ']');
      }
      return;
    }
    if (!std::remove_cvref_t<decltype(m)>::codec::read(s, out.*(m.ptr))) {
      s.place_in_container(']');
      ok = false;
    }
  };
  std::apply([&](const auto&... m) { (one(m), ...); }, kDescription<R>.members);
  return ok && s.end_array();
}

template <class Src, Described R>
bool read_record(Src& s, R& out) {
  switch (s.peek()) {
    case Kind::kObject:
      return read_record_object(s, out);
    case Kind::kArray:
      return read_record_array(s, out);
    default:
      return s.fail_invalid_type(struct_expectation<R>());
  }
}

template <class M>
bool is_empty_member(const M& value) {
  if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else {
    return false;
  }
}

// Writes `r` by the given table: a record with a second JSON form keeps that form's table beside
// its own.
template <class R, class... Ms>
void write_record_as(Writer& w, const R& r, const Record<R, Ms...>& table) {
  w.begin_object();
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& mem) {
          const auto& value = r.*(mem.ptr);
          if (mem.omit == Omit::WhenEmpty && is_empty_member(value)) return;
          w.plain_key(mem.name);
          std::remove_cvref_t<decltype(mem)>::codec::write(w, value);
        };
        (one(m), ...);
      },
      table.members);
  w.end_object();
}

template <Described R>
void write_record(Writer& w, const R& r) {
  write_record_as(w, r, kDescription<R>);
}

// ---------------------------------------------------------------------------------------------
// Codecs of the value types

template <Described R>
struct Codec<R> {
  static void write(Writer& w, const R& r) { write_record(w, r); }
  template <class Src>
  static bool read(Src& s, R& out) {
    return read_record(s, out);
  }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  return {};
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static_assert(!integer_name<I>().empty(), "integer member of an unsupported width");

  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64_value(v);
    } else {
      w.u64_value(v);
    }
  }

  template <class Src>
  static bool read(Src& s, I& out) {
    if (s.peek() != Kind::kNumber) return s.fail_invalid_type(integer_name<I>());
    Number n;
    if (!s.read_number(n)) return false;
    using L = std::numeric_limits<I>;
    switch (n.type) {
      case Number::Type::kU64:
        if (n.u > static_cast<std::uint64_t>(L::max())) break;
        out = static_cast<I>(n.u);
        return true;
      case Number::Type::kI64:
        if (!std::is_signed_v<I> || n.i < static_cast<std::int64_t>(L::min())) break;
        out = static_cast<I>(n.i);
        return true;
      case Number::Type::kF64:
        return s.fail(invalid_type(found_number(n), integer_name<I>()));
    }
    return s.fail(invalid_value(found_number(n), integer_name<I>()));
  }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.f64_value(v); }
  template <class Src>
  static bool read(Src& s, double& out) {
    const Kind kind = s.peek();
    if (kind == Kind::kNumber) {
      Number n;
      if (!s.read_number(n)) return false;
      out = n.as_f64();
      return true;
    }
    if (kind == Kind::kNull && s.null_f64_as_nan()) {
      out = std::numeric_limits<double>::quiet_NaN();
      return s.read_null();
    }
    return s.fail_invalid_type("f64");
  }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.bool_value(v); }
  template <class Src>
  static bool read(Src& s, bool& out) {
    if (s.peek() != Kind::kBool) return s.fail_invalid_type("a boolean");
    return s.read_bool(out);
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string_value(v); }
  template <class Src>
  static bool read(Src& s, std::string& out) {
    if (s.peek() != Kind::kString) return s.fail_invalid_type("a string");
    return s.read_string(out);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null_value();
    }
  }
  template <class Src>
  static bool read(Src& s, std::optional<T>& out) {
    if (s.peek() == Kind::kNull) {
      out.reset();
      return s.read_null();
    }
    T value{};
    if (!Codec<T>::read(s, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  template <class Src>
  static bool read(Src& s, std::vector<T>& out) {
    if (s.peek() != Kind::kArray) return s.fail_invalid_type("a sequence");
    if (!s.begin_array()) return false;
    out.clear();
    for (;;) {
      const Step step = s.next_element();
      if (step == Step::kError) return false;
      if (step == Step::kEnd) break;
      T item{};
      if (!Codec<T>::read(s, item)) {
        s.place_in_container(']');
        return false;
      }
      out.push_back(std::move(item));
    }
    return s.end_array();
  }
};

template <class E>
struct Codec<E, std::enable_if_t<NamedEnum<E>>> {
  static std::string_view name_of(E v) {
    const auto names = enum_names(std::type_identity<E>{});
    for (const auto& n : names.accepted) {
      if (n.value == v) return n.name;
    }
    for (const auto& n : names.accepted) {
      if (n.value == names.fallback) return n.name;
    }
    return {};
  }

  static void write(Writer& w, E v) { w.string_value(name_of(v)); }

  template <class Src>
  static bool read(Src& s, E& out) {
    std::string name;
    bool has_data = false;
    if (!read_variant_head(s, name, has_data)) return false;
    const auto names = enum_names(std::type_identity<E>{});
    bool known = false;
    for (const auto& n : names.accepted) {
      if (n.name == name) {
        out = n.value;
        known = true;
        break;
      }
    }
    if (!known) {
      std::vector<std::string_view> list;
      for (const auto& n : names.accepted) list.push_back(n.name);
      return s.fail(unknown_variant(name, list));
    }
    return read_unit_data(s, has_data) && end_variant(s, has_data);
  }
};

template <class E>
struct Codec<E, std::enable_if_t<NumberEnum<E>>> {
  static void write(Writer& w, E v) { w.i64_value(static_cast<std::int64_t>(v)); }

  template <class Src>
  static bool read(Src& s, E& out) {
    const auto info = number_enum(std::type_identity<E>{});
    switch (s.peek()) {
      case Kind::kNumber: {
        Number n;
        if (!s.read_number(n)) return false;
        if (n.type == Number::Type::kF64)
          return s.fail(invalid_type(found_number(n), info.expectation));
        const bool in_range = n.type == Number::Type::kU64
                                  ? n.u < static_cast<std::uint64_t>(info.count)
                                  : false;  // negative integers name no variant
        if (!in_range) {
          return s.fail(std::string("invalid ") + std::string(info.name) + ": " +
                        (n.type == Number::Type::kU64 ? std::to_string(n.u) : std::to_string(n.i)));
        }
        out = static_cast<E>(n.u);
        return true;
      }
      case Kind::kString: {
        std::string text;
        if (!s.read_string(text)) return false;
        for (const auto& a : info.accepted_strings) {
          if (a.name == text) {
            out = a.value;
            return true;
          }
        }
        return s.fail(std::string("unknown ") + std::string(info.name) + ": " + text);
      }
      default:
        return s.fail_invalid_type_any(info.expectation);
    }
  }
};

// An in-memory value (the bar payloads) is written with the same number and string forms.
template <>
struct Codec<nlohmann::json> {
  static void write(Writer& w, const nlohmann::json& v) { write_value(w, v); }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// A member of an object being written: its name, then its value.
template <class T>
void write_member(Writer& w, std::string_view key, const T& value) {
  w.key(key);
  Codec<T>::write(w, value);
}

template <class T>
std::string to_text(const T& value, Style style) {
  Writer w(style);
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
std::string to_compact(const T& value) {
  return to_text(value, Style::kCompact);
}

template <class T>
std::string to_pretty(const T& value) {
  return to_text(value, Style::kPretty);
}

// Reads one value from JSON text; nothing but white space may follow it.
template <class T>
[[nodiscard]] std::expected<T, std::string> from_text(std::string_view text,
                                                      ReadOptions options = {}) {
  TextSource src(text, options);
  T value{};
  if (!Codec<T>::read(src, value) || !src.finish()) return std::unexpected(src.error_text());
  return value;
}

}  // namespace velmora::json
