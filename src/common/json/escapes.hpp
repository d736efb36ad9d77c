#pragma once

namespace velmora::json {

// The character a one-letter JSON escape (the letter after the backslash) stands for; 0 for
// any other letter, `u` included, whose four hex digits the caller reads itself.
constexpr char plain_escape(char letter) {
  switch (letter) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace velmora::json
