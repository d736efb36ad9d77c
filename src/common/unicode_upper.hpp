#pragma once
// Full Unicode upper-casing of UTF-8 text (one character may become several: "ß" -> "SS").
// Symbols typed by traders or sent by brokers are compared in this form.
#include <string>
#include <string_view>

namespace velmora::common {

// Upper case of every valid UTF-8 character; invalid bytes are kept as they are.
std::string to_upper_unicode(std::string_view text);

}  // namespace velmora::common
