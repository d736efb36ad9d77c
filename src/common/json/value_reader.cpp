/*
 * Walks a parsed nlohmann::json tree without copying it. current_ points at the value the next
 * read call takes. Each open array or object pushes a Frame that holds the container, an iterator
 * at its next child and, for objects, the member value that next_key found. The end calls pop the
 * frame and put current_ back on the container. The read calls assume the kind that peek reported,
 * and failures keep only the first message, with no position.
 */
#include "common/json/value_reader.hpp"

namespace velmora::json {

Kind ValueSource::peek() const {
  using Type = nlohmann::json::value_t;
  // Types outside JSON's six kinds, such as binary values, come out as kOther.
  switch (current_->type()) {
    case Type::null:
      return Kind::kNull;
    case Type::boolean:
      return Kind::kBool;
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return Kind::kNumber;
    case Type::string:
      return Kind::kString;
    case Type::array:
      return Kind::kArray;
    case Type::object:
      return Kind::kObject;
    default:
      return Kind::kOther;
  }
}

bool ValueSource::read_bool(bool& out) {
  out = current_->get<bool>();
  return true;
}

bool ValueSource::read_number(Number& out) {
  using Type = nlohmann::json::value_t;
  if (current_->type() == Type::number_float) {
    out.type = Number::Type::kF64;
    out.f = current_->get<double>();
  } else if (current_->type() == Type::number_unsigned) {
    out.type = Number::Type::kU64;
    out.u = current_->get<std::uint64_t>();
  } else {
    // A signed zero is the text "-0" (the parser keeps integers written without a minus as
    // unsigned) or a zero built in code: the integer zero either way, as the text reader reads
    // "-0", and as the value writes itself back ("0").
    const auto v = current_->get<std::int64_t>();
    if (v >= 0) {
      out.type = Number::Type::kU64;
      out.u = static_cast<std::uint64_t>(v);
    } else {
      out.type = Number::Type::kI64;
      out.i = v;
    }
  }
  return true;
}

bool ValueSource::read_string(std::string& out) {
  out = current_->get_ref<const std::string&>();
  return true;
}

bool ValueSource::begin_object() {
  // The iterator starts at the first child, but current_ stays on the container until member_value
  // or next_element moves it.
  frames_.push_back({current_, current_->begin()});
  return true;
}

Step ValueSource::next_key(std::string& key) {
  Frame& f = frames_.back();
  if (f.it == f.container->end()) return Step::kEnd;
  key = f.it.key();
  // The value is held in pending rather than made current, so current_ moves only when
  // member_value is called after the key.
  f.pending = &f.it.value();
  ++f.it;
  return Step::kItem;
}

bool ValueSource::member_value() {
  current_ = frames_.back().pending;
  return true;
}

bool ValueSource::end_object() {
  // Members left unread are not checked; current_ returns to the object so that the enclosing
  // frame can go on.
  current_ = frames_.back().container;
  frames_.pop_back();
  return true;
}

bool ValueSource::begin_array() {
  frames_.push_back({current_, current_->begin()});
  return true;
}

Step ValueSource::next_element() {
  Frame& f = frames_.back();
  if (f.it == f.container->end()) return Step::kEnd;
  current_ = &*f.it;
  ++f.it;
  return Step::kItem;
}

bool ValueSource::end_array() {
  const Frame& f = frames_.back();
  // On failure the frame stays pushed and current_ is left unchanged.
  if (f.it != f.container->end()) {
    return fail(invalid_length(f.container->size(), "fewer elements in array"));
  }
  current_ = f.container;
  frames_.pop_back();
  return true;
}

bool ValueSource::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

bool ValueSource::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Kind::kNull:
      found = "null";
      break;
    case Kind::kBool:
      found = current_->get<bool>() ? "boolean `true`" : "boolean `false`";
      break;
    case Kind::kNumber: {
      Number n;
      // The number is converted only to name it in the message.
      read_number(n);
      found = found_number(n);
      break;
    }
    case Kind::kString:
      found = found_string(current_->get_ref<const std::string&>());
      break;
    case Kind::kArray:
      found = "sequence";
      break;
    case Kind::kObject:
      found = "map";
      break;
    case Kind::kOther:
      found = "byte array";
      break;
  }
  return fail(invalid_type(found, expected));
}

}  // namespace velmora::json
