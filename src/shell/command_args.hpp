#pragma once
// Reading a command's arguments out of its JSON payload, with the failure texts the web UI
// shows: a missing key, an ill-typed or out-of-range value, a bytes payload. Values are read by
// the record tables' codecs, so a mismatch is described as every record reader describes it.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value_reader.hpp"

namespace velmora::shell {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<Json, Bytes>;

// "invalid type: {found}, expected {what}" style descriptions of a JSON value.
std::string describe_json_value(const Json& value);

// Converts one JSON value to an argument type, or describes the mismatch. A `Json` is taken as
// it is.
template <class T, class C = json::Codec<T>>
[[nodiscard]] std::expected<T, std::string> json_to(const Json& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else {
    return json::from_value<T, C>(value);
  }
}

// Reader of one call's arguments. Each getter answers the value or the call's failure text.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Payload& payload)
      : command_(command), payload_(payload) {}

  template <class T>
  [[nodiscard]] std::expected<T, std::string> required(std::string_view key) const {
    T out{};
    if (auto r = read_key<json::Codec<T>>(key, json::kRequired, out); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return out;
  }
  // Missing key, JSON null, or a payload that is not an object: absent.
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    T value{};
    auto r = read_key<json::Codec<T>>(key, json::kOptional, value);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::optional<T>{};
    return std::optional<T>(std::move(value));
  }

  // The arguments as the record `R`, one key per member of its table, read in table order with
  // the getters' rules: a `kRequired` member must be there (null is read as a value); any other
  // member that is missing or null keeps its initial value. Keys the table does not name are
  // left alone.
  template <json::Described R>
  [[nodiscard]] std::expected<R, std::string> read() const {
    R out{};
    std::expected<bool, std::string> result;
    std::apply(
        [&](const auto&... m) {
          auto one = [&](const auto& member) {
            if (!result) return;
            using C = typename std::remove_cvref_t<decltype(member)>::codec;
            result = read_key<C>(member.name, member.presence, out.*(member.ptr));
          };
          (one(m), ...);
        },
        json::kDescription<R>.members);
    if (!result) return std::unexpected(std::move(result.error()));
    return out;
  }

  // A record read by its own reader, whose failure text becomes the mismatch description.
  template <class T, class Reader>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional_record(std::string_view key,
                                                                             Reader&& read) const {
    auto raw = optional<Json>(key);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<T>{};
    std::expected<T, std::string> value = read(**raw);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return std::optional<T>(std::move(*value));
  }
  template <class T, class Reader>
  [[nodiscard]] std::expected<T, std::string> required_record(std::string_view key,
                                                              Reader&& read) const {
    auto raw = required<Json>(key);
    if (!raw) return std::unexpected(raw.error());
    std::expected<T, std::string> value = read(*raw);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return std::move(*value);
  }

  std::string invalid(std::string_view key, std::string_view description) const;
  std::string_view command() const { return command_; }

 private:
  // Reads the value of `key` into `out` with the codec `C` and tells whether there was one:
  // `out` is left as it is when a key that is not required is missing or null.
  template <class C, class M>
  [[nodiscard]] std::expected<bool, std::string> read_key(std::string_view key,
                                                          json::Presence presence, M& out) const {
    if (std::holds_alternative<Bytes>(payload_)) return std::unexpected(bytes_payload(key));
    const Json* v = find(key);
    if (v == nullptr) {
      if (presence == json::kRequired) return std::unexpected(missing(key));
      return false;
    }
    if (v->is_null() && presence != json::kRequired) return false;
    auto converted = json_to<M, C>(*v);
    if (!converted) return std::unexpected(invalid(key, converted.error()));
    out = std::move(*converted);
    return true;
  }

  const Json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string bytes_payload(std::string_view key) const;

  std::string_view command_;
  const Payload& payload_;
};

}  // namespace velmora::shell
