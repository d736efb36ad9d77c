#pragma once
// Reading a command's arguments out of its JSON payload, with the failure texts the web UI
// shows: a missing key, an ill-typed or out-of-range value, a bytes payload.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::shell {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<Json, Bytes>;

// "invalid type: {found}, expected {what}" style descriptions of a JSON value.
std::string describe_json_value(const Json& value);

// Reader of one call's arguments. Each getter answers the value or the call's failure text.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const;
  // Missing key, JSON null, or a payload that is not an object: absent.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const;

  // A record read by its own reader, whose failure text becomes the mismatch description.
  template <class T, class Reader>
  std::expected<std::optional<T>, std::string> optional_record(std::string_view key, Reader&& read) const {
    auto raw = optional<Json>(key);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<T>{};
    std::expected<T, std::string> value = read(**raw);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return std::optional<T>(std::move(*value));
  }
  template <class T, class Reader>
  std::expected<T, std::string> required_record(std::string_view key, Reader&& read) const {
    auto raw = required<Json>(key);
    if (!raw) return std::unexpected(raw.error());
    std::expected<T, std::string> value = read(*raw);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return std::move(*value);
  }

  std::string invalid(std::string_view key, std::string_view description) const;
  std::string_view command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string bytes_payload(std::string_view key) const;

  std::string_view command_;
  const Payload& payload_;
};

// Converts one JSON value to an argument type, or describes the mismatch.
template <class T>
std::expected<T, std::string> json_to(const Json& value);

template <class T>
std::expected<T, std::string> CommandArgs::required(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) return std::unexpected(bytes_payload(key));
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto converted = json_to<T>(*v);
  if (!converted) return std::unexpected(invalid(key, converted.error()));
  return std::move(*converted);
}

template <class T>
std::expected<std::optional<T>, std::string> CommandArgs::optional(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) return std::unexpected(bytes_payload(key));
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto converted = json_to<T>(*v);
  if (!converted) return std::unexpected(invalid(key, converted.error()));
  return std::optional<T>(std::move(*converted));
}

}  // namespace velmora::shell
