#pragma once
// The failure texts every reader speaks. A read fails with one message; a reader of text adds
// where it stopped (" at line L column C").
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/json/source.hpp"

namespace velmora::json {

// How a found value is named.
std::string found_number(const Number& n);        // "integer `5`" / "floating point `1.5`"
std::string found_string(std::string_view text);  // "string \"abc\""

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown field `x`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`, ..."
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// "struct <Record> with <N> elements" (one element in the singular).
std::string struct_with_elements(std::string_view record, std::size_t count);

// "<message> at line L column C": L counts lines from 1, C the bytes before `index` on its line.
std::string at_position(std::string_view message, std::string_view text, std::size_t index);

}  // namespace velmora::json
