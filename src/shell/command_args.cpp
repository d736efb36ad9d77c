/*
 * Implements the non-template parts of CommandArgs: the key lookup, the three failure texts, and
 * the short value descriptions used in mismatch messages.
 */
#include "shell/command_args.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"

namespace velmora::shell {

std::string describe_json_value(const Json& v) {
  // Strings keep their JSON quoting from dump, so the string abc is described as string "abc".
  // Arrays and objects are named without their contents.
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

const Json* CommandArgs::find(std::string_view key) const {
  // Only called from read_key, which rejects a bytes payload first, so this std::get always finds
  // a Json.
  const Json& j = std::get<Json>(payload_);
  // A payload that is not an object, such as an array, has no keys: required keys report missing
  // and optional ones read as absent.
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
