/*
 * Pulls JSON tokens one call at a time for a codec that drives it. peek names the kind of the next
 * value, the read calls consume scalars, and the begin, next and end calls walk containers, while
 * enter and leave count nesting and first_ records per level whether a separator is due. A failure
 * goes through error_here, error_at_peek or fail_unplaced, and only the first one is kept. A
 * failure that the record raises without a place is pinned later by place_in_container. error_text
 * joins the message with the stored place, or with where reading stopped if no place was stored.
 */
#include "common/json/text_reader.hpp"

#include <algorithm>

namespace velmora::json {

// With max_depth 127, remaining_depth_ starts at 128, so the outermost container makes level() 1
// and the 127th nested one makes it 127; first_ has one slot more than the highest level, so
// level() always indexes inside it.
TextSource::TextSource(std::string_view text, ReadOptions options)
    : text_(text),
      options_(options),
      remaining_depth_(options.max_depth + 1),
      first_(static_cast<std::size_t>(options.max_depth) + 2, 0) {}

// The byte is widened through unsigned char so that bytes at or above 0x80 stay positive and never
// look like the -1 that marks the end of text.
int TextSource::peek_byte() const {
  return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

// Leaves index_ on the first byte that is not JSON white space and returns that byte without
// consuming it, or returns -1 at the end.
int TextSource::skip_ws() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

// Only the first failure counts: a later call keeps the earlier message and place, so the
// innermost failure, which is raised first, is the one reported.
bool TextSource::error_here(std::string message) {
  if (!failed_) {
    failed_ = true;
    placed_ = true;
    error_index_ = index_;
    message_ = std::move(message);
  }
  return false;
}

// Places the failure one byte past the current one, as if the offending byte had been read: for
// "[1 2]" with index_ on the 2 (index 3), the place is 4, and at the end of text it stays at the
// text size.
bool TextSource::error_at_peek(std::string message) {
  if (!failed_) {
    failed_ = true;
    placed_ = true;
    error_index_ = std::min(text_.size(), index_ + 1);
    message_ = std::move(message);
  }
  return false;
}

bool TextSource::fail(std::string message) {
  return error_here(std::move(message));
}

// Leaves error_index_ unset; until place_in_container runs, error_text reports where reading
// stands.
bool TextSource::fail_unplaced(std::string message) {
  if (!failed_) {
    failed_ = true;
    placed_ = false;
    message_ = std::move(message);
  }
  return false;
}

bool TextSource::fail_in_container(std::string message, char closer) {
  fail_unplaced(std::move(message));
  place_in_container(closer);
  return false;
}

void TextSource::place_in_container(char closer) {
  // Does nothing unless a failure is pending and still has no place, so a failure that has a place
  // is never moved.
  if (!failed_ || placed_) return;
  // Step over what closes the container, as the reader does when it leaves it.
  const int c = skip_ws();
  if (c == closer) {
    ++index_;
  } else if (closer == ']' && c == ',') {
    ++index_;
    skip_ws();
  }
  placed_ = true;
  error_index_ = index_;
}

std::string TextSource::error_text() const {
  return at_position(message_, text_, placed_ ? error_index_ : index_);
}

bool TextSource::enter() {
  // The check comes before the bracket is consumed, so the failure is placed at the bracket that
  // would open one level too many.
  if (--remaining_depth_ == 0) return error_at_peek("recursion limit exceeded");
  return true;
}

// Classifies by the first byte only; the read call finds out whether the literal, string or number
// that follows is well formed.
Kind TextSource::peek() {
  switch (skip_ws()) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      return Kind::kOther;
  }
}

bool TextSource::skip_value() {
  switch (peek()) {
    case Kind::kNull:
      return read_null();
    case Kind::kBool: {
      bool b;
      return read_bool(b);
    }
    case Kind::kNumber: {
      Number n;
      return scan_number(n);
    }
    // The opening quote is consumed here because scan_string starts after it; the null target
    // discards the contents.
    case Kind::kString:
      ++index_;
      return scan_string(nullptr);
    case Kind::kArray: {
      if (!begin_array()) return false;
      for (;;) {
        const Step step = next_element();
        if (step == Step::kError) return false;
        if (step == Step::kEnd) break;
        if (!skip_value()) return false;
      }
      return end_array();
    }
    case Kind::kObject: {
      if (!begin_object()) return false;
      for (;;) {
        // Keys of skipped members land in scratch_, which keeps its buffer between calls.
        const Step step = next_key(scratch_);
        if (step == Step::kError) return false;
        if (step == Step::kEnd) break;
        if (!member_value() || !skip_value()) return false;
      }
      return end_object();
    }
    case Kind::kOther:
      break;
  }
  return error_at_peek(index_ >= text_.size() ? "EOF while parsing a value" : "expected value");
}

bool TextSource::begin_object() {
  // enter runs before the brace is consumed, so a depth failure is placed at the brace; the flag
  // of the new level then marks that no member has been read yet.
  if (!enter()) return false;
  ++index_;
  first_[level()] = 1;
  return true;
}

Step TextSource::next_key(std::string& key) {
  int c = skip_ws();
  if (c == '}') return Step::kEnd;
  char& first = first_[level()];
  // A comma is accepted only after a member; before the first member it falls through, clears the
  // flag and then fails as "key must be a string", as "{,}" does.
  if (c == ',' && !first) {
    ++index_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) {
      error_at_peek("expected `,` or `}`");
      return Step::kError;
    }
    first = 0;
  } else {
    error_at_peek("EOF while parsing an object");
    return Step::kError;
  }
  if (c == '"') {
    ++index_;
    key.clear();
    return scan_string(&key) ? Step::kItem : Step::kError;
  }
  // A closing brace right after a comma, as in {"a":1,}, is a trailing comma.
  if (c == '}') {
    error_at_peek("trailing comma");
  } else if (c < 0) {
    error_at_peek("EOF while parsing a value");
  } else {
    error_at_peek("key must be a string");
  }
  return Step::kError;
}

bool TextSource::member_value() {
  const int c = skip_ws();
  if (c == ':') {
    ++index_;
    return true;
  }
  return error_at_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool TextSource::end_object() {
  const int c = skip_ws();
  if (c == '}') {
    ++index_;
    leave();
    return true;
  }
  // Reached when the codec closes the object while bytes other than the brace remain: a comma is
  // named a trailing comma, and anything else is named trailing characters.
  if (c < 0) return error_at_peek("EOF while parsing an object");
  return error_at_peek(c == ',' ? "trailing comma" : "trailing characters");
}

bool TextSource::begin_array() {
  if (!enter()) return false;
  ++index_;
  first_[level()] = 1;
  return true;
}

Step TextSource::next_element() {
  int c = skip_ws();
  if (c == ']') return Step::kEnd;
  char& first = first_[level()];
  if (c == ',' && !first) {
    ++index_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) {
      error_at_peek("expected `,` or `]`");
      return Step::kError;
    }
    first = 0;
  } else {
    error_at_peek("EOF while parsing a list");
    return Step::kError;
  }
  if (c == ']') {
    error_at_peek("trailing comma");
    return Step::kError;
  }
  if (c < 0) {
    error_at_peek("EOF while parsing a value");
    return Step::kError;
  }
  return Step::kItem;
}

bool TextSource::end_array() {
  const int c = skip_ws();
  if (c == ']') {
    ++index_;
    leave();
    return true;
  }
  if (c < 0) return error_at_peek("EOF while parsing a list");
  // A comma followed by the bracket is a trailing comma; a comma before another element, or any
  // other byte, means elements are left over.
  if (c == ',') {
    ++index_;
    if (skip_ws() == ']') return error_at_peek("trailing comma");
  }
  return error_at_peek("trailing characters");
}

// Consumes a scalar to name it in a message; brackets are named without being consumed.
bool TextSource::name_found_value(std::string& found) {
  // Scalars are consumed so that error_here, called afterwards, places the failure at the end of
  // the offending value.
  switch (peek()) {
    case Kind::kNull:
      found = "null";
      return read_null();
    case Kind::kBool: {
      bool b;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case Kind::kNumber: {
      Number n;
      if (!scan_number(n)) return false;
      found = found_number(n);
      return true;
    }
    case Kind::kString: {
      std::string s;
      if (!read_string(s)) return false;
      found = found_string(s);
      return true;
    }
    case Kind::kArray:
      found = "sequence";
      return true;
    case Kind::kObject:
      found = "map";
      return true;
    case Kind::kOther:
      break;
  }
  return error_at_peek(index_ >= text_.size() ? "EOF while parsing a value" : "expected value");
}

bool TextSource::fail_invalid_type(std::string_view expected) {
  std::string found;
  if (!name_found_value(found)) return false;
  return error_here(invalid_type(found, expected));
}

bool TextSource::fail_invalid_type_any(std::string_view expected) {
  const Kind kind = peek();
  if (kind != Kind::kArray && kind != Kind::kObject) return fail_invalid_type(expected);
  // The array or object is entered, which counts toward the depth, and only its opening bracket is
  // consumed; place_in_container then skips white space and steps over the closer only if it comes
  // next, so "[]" is placed after "]" and "[1]" just before the 1.
  if (!enter()) return false;
  ++index_;
  const bool array = kind == Kind::kArray;
  return fail_in_container(invalid_type(array ? "sequence" : "map", expected), array ? ']' : '}');
}

bool TextSource::finish() {
  // A pending failure makes finish fail without looking further; otherwise any byte other than
  // white space after the value is an error.
  if (failed_) return false;
  if (skip_ws() >= 0) return error_at_peek("trailing characters");
  return true;
}

}  // namespace velmora::json
