#include "shell/command_args.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/json/writer.hpp"

namespace velmora::shell {

namespace {

// The parser keeps every integer written without a minus as unsigned, so a signed zero is the
// text "-0". Like the record readers, take it as the float -0.0: no integer argument accepts it.
bool is_minus_zero(const Json& v) {
  return v.type() == Json::value_t::number_integer && v.get<std::int64_t>() == 0;
}

}  // namespace

std::string describe_json_value(const Json& v) {
  if (is_minus_zero(v)) return fmt::format("floating point `{}`", json::f64_decimal_text(-0.0));
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::f64_decimal_text(v.get<double>()));
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

template <class Int>
std::expected<Int, std::string> json_to_int(const Json& v, std::string_view name) {
  if (is_minus_zero(v)) return std::unexpected(invalid_type(v, name));
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::unexpected(
          fmt::format("invalid value: {}, expected {}", describe_json_value(v), name));
    }
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0)
        return std::unexpected(
            fmt::format("invalid value: {}, expected {}", describe_json_value(v), name));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max()) {
        return std::unexpected(
            fmt::format("invalid value: {}, expected {}", describe_json_value(v), name));
      }
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        return std::unexpected(
            fmt::format("invalid value: {}, expected {}", describe_json_value(v), name));
      }
    }
    return static_cast<Int>(i);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

template <>
std::expected<std::string, std::string> json_to<std::string>(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
template <>
std::expected<bool, std::string> json_to<bool>(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
template <>
std::expected<double, std::string> json_to<double>(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  if (is_minus_zero(v)) return -0.0;
  return v.get<double>();
}
template <>
std::expected<std::int64_t, std::string> json_to<std::int64_t>(const Json& v) {
  return json_to_int<std::int64_t>(v, "i64");
}
template <>
std::expected<std::uint64_t, std::string> json_to<std::uint64_t>(const Json& v) {
  return json_to_int<std::uint64_t>(v, "u64");
}
template <>
std::expected<std::uint32_t, std::string> json_to<std::uint32_t>(const Json& v) {
  return json_to_int<std::uint32_t>(v, "u32");
}
template <>
std::expected<std::int32_t, std::string> json_to<std::int32_t>(const Json& v) {
  return json_to_int<std::int32_t>(v, "i32");
}
template <>
std::expected<std::vector<std::string>, std::string> json_to<std::vector<std::string>>(
    const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto s = json_to<std::string>(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}
template <>
std::expected<Json, std::string> json_to<Json>(const Json& v) {
  return v;
}

const Json* CommandArgs::find(std::string_view key) const {
  const Json& j = std::get<Json>(payload_);
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string CommandArgs::missing(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view description) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description);
}

std::string CommandArgs::bytes_payload(std::string_view key) const {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command_, key);
}

}  // namespace velmora::shell
