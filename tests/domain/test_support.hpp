#pragma once
// Helpers shared by the domain record tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/record.hpp"

namespace velmora::domain::testing {

// Writes `value` in both styles, reads each text back and expects the same value and text.
template <class T>
void expect_round_trip(const T& value) {
  for (const json::Style style : {json::Style::kCompact, json::Style::kPretty}) {
    const std::string text = json::to_text(value, style);
    const auto back = json::from_text<T>(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, value) << text;
    EXPECT_EQ(json::to_text(*back, style), text);
  }
}

template <class T>
std::string read_error(std::string_view text) {
  const auto r = json::from_text<T>(text);
  return r ? std::string("<no error>") : r.error();
}

// `text` with the first `from` replaced by `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The message without its " at line L column C" suffix.
inline std::string message_of(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

template <class T>
std::string read_message(std::string_view text) {
  return message_of(read_error<T>(text));
}

}  // namespace velmora::domain::testing
