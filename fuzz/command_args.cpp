// Command arguments as the bridge hands them over: a parsed JSON value (or raw bytes when the
// first input byte is odd). Every getter type is asked for every key; required and optional
// getters must agree, integer getters must agree with each other and with the number, and the
// record readers of the arguments must agree with the text reader of the same record table.
#include "shell/command_args.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "domain/intents.hpp"
#include "engine/engine_cell.hpp"
#include "fuzz_support.hpp"
#include "json_support.hpp"
#include "shell/window_commands.hpp"

namespace velmora::engine {

// The drag candidate as a record table, to hold the hand-written argument reader against.
constexpr auto describe(std::type_identity<DragCandidate>) {
  using R = DragCandidate;
  return velmora::json::record<R>("DragCandidate",
                                  velmora::json::member("target_ticket", &R::target_ticket),
                                  velmora::json::member("is_sl", &R::is_sl),
                                  velmora::json::member("proposed_price", &R::proposed_price));
}

}  // namespace velmora::engine

namespace {

using velmora::fuzz::check;
using velmora::shell::CommandArgs;
using velmora::shell::Json;
namespace domain = velmora::domain;

constexpr std::string_view kCommand = "fuzz_command";

template <class T>
void check_getters(const CommandArgs& args, const velmora::shell::Payload& payload,
                   const std::string& key) {
  const auto required = args.template required<T>(key);
  const auto optional = args.template optional<T>(key);
  if (std::holds_alternative<velmora::shell::Bytes>(payload)) {
    check(!required && !optional && required.error() == optional.error() &&
              required.error().find("used a bytes payload") != std::string::npos,
          "a getter on a bytes payload", required ? "" : required.error());
    return;
  }
  const Json& root = std::get<Json>(payload);
  const bool present = root.is_object() && root.contains(key);
  if (!present) {
    check(!required && required.error() == "command fuzz_command missing required key " + key,
          "required getter on a missing key", required ? "" : required.error());
    check(optional && !*optional, "optional getter on a missing key");
    return;
  }
  const Json& value = root.at(key);
  if (value.is_null()) {
    check(optional && !*optional, "optional getter on null");
  } else {
    check(required.has_value() == optional.has_value(), "required and optional getters disagree");
    if (required) check(*optional == *required, "required and optional getters differ");
  }
  if (!required) {
    check(required.error().starts_with("invalid args `" + key + "` for command `fuzz_command`: "),
          "getter failure text", required.error());
  }
}

// Integer getters agree with each other and hold exactly the number given.
void check_integers(const Json& v) {
  using velmora::shell::json_to;
  const auto u64 = json_to<std::uint64_t>(v);
  const auto i64 = json_to<std::int64_t>(v);
  const auto u32 = json_to<std::uint32_t>(v);
  const auto i32 = json_to<std::int32_t>(v);
  check(!u32 || (u64 && *u64 == *u32), "u32 without the same u64");
  check(!i32 || (i64 && *i64 == *i32), "i32 without the same i64");
  check(!u64 || v == Json(*u64), "u64 differs from the number");
  check(!i64 || v == Json(*i64), "i64 differs from the number");
  if (u64 && *u64 <= UINT32_MAX) check(u32.has_value(), "u32 refused a small u64");
  if (u64 && *u64 <= INT64_MAX) check(i64.has_value(), "i64 refused a u64 it holds");
  if (i64 && *i64 >= 0) check(u64.has_value(), "u64 refused a non-negative i64");
  if (i64 && *i64 >= INT32_MIN && *i64 <= INT32_MAX) check(i32.has_value(), "i32 refused");
  check(json_to<double>(v).has_value() == v.is_number(), "f64 getter and number kind disagree");
}

// The value reader and the text reader of one record table agree on a value and its text.
template <class T>
void check_readers_agree(const Json& v) {
  const auto from_value = velmora::json::from_value<T>(v);
  // A NaN can only come from null in text; the value reader has no such rule.
  const auto from_text = velmora::json::from_text<T>(
      v.dump(), velmora::json::ReadOptions{.null_f64_as_nan = false, .max_depth = 127});
  if (from_value.has_value() != from_text.has_value()) {
    velmora::fuzz::fail("value and text readers disagree",
                        from_value ? from_text.error() : from_value.error());
  }
  if (from_value) check(*from_value == *from_text, "value and text readers read different values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = velmora::fuzz::as_text(data + 1, size - 1);
  velmora::shell::Payload payload;
  if (data[0] & 1) {
    payload = velmora::shell::Bytes(data + 1, data + size);
  } else {
    // The bridge refuses deeper messages before parsing them.
    if (!nlohmann::json::accept(text) || velmora::fuzz::json_depth(text) > 100) return 0;
    payload = nlohmann::json::parse(text);
  }
  const CommandArgs args(kCommand, payload);

  std::vector<std::string> keys = {"absent key", "intent", "candidate"};
  if (const Json* root = std::get_if<Json>(&payload); root && root->is_object()) {
    for (const auto& [k, v] : root->items()) {
      if (keys.size() > 24) break;
      keys.push_back(k);
    }
  }
  for (const std::string& key : keys) {
    check_getters<std::string>(args, payload, key);
    check_getters<bool>(args, payload, key);
    check_getters<double>(args, payload, key);
    check_getters<std::int64_t>(args, payload, key);
    check_getters<std::uint64_t>(args, payload, key);
    check_getters<std::uint32_t>(args, payload, key);
    check_getters<std::int32_t>(args, payload, key);
    check_getters<std::vector<std::string>>(args, payload, key);
    check_getters<Json>(args, payload, key);
  }

  // The record arguments the commands read, through the same calls the commands make.
  const auto intent = args.required_record<domain::SimIntent>("intent", domain::read_sim_intent);
  const auto candidate = args.optional_record<velmora::engine::DragCandidate>(
      "candidate", velmora::shell::read_drag_candidate);
  if (!intent) check(!intent.error().empty(), "empty intent failure");
  if (!candidate) check(!candidate.error().empty(), "empty candidate failure");

  const Json* root = std::get_if<Json>(&payload);
  if (root == nullptr) return 0;
  std::vector<const Json*> values = {root};
  if (root->is_structured()) {
    for (const Json& v : *root) {
      if (values.size() > 24) break;
      values.push_back(&v);
    }
  }
  for (const Json* v : values) {
    check_integers(*v);
    check_readers_agree<domain::SimIntent>(*v);
    check_readers_agree<domain::SimAction>(*v);
    check_readers_agree<velmora::engine::DragCandidate>(*v);
    const auto by_hand = velmora::shell::read_drag_candidate(*v);
    const auto by_table = velmora::json::from_value<velmora::engine::DragCandidate>(*v);
    if (by_hand.has_value() != by_table.has_value()) {
      velmora::fuzz::fail("the drag candidate reader and its record table disagree",
                          by_hand ? by_table.error() : by_hand.error());
    }
    if (by_hand) check(*by_hand == *by_table, "the drag candidate readers read different values");
  }
  return 0;
}
