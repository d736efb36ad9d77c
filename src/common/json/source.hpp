#pragma once
// What the two readers share: the kinds of value they tell apart, the steps through a container,
// a number as read, and the options of a read. The codecs of record.hpp are written against the
// calls that TextSource (text_reader.hpp) and ValueSource (value_reader.hpp) both offer.
#include <cstdint>

namespace velmora::json {

// How values of a type are written and read: `write(Writer&, const T&)` and
// `template <class Src> read(Src&, T&)`. Specialised in record.hpp and beside the types.
template <class T, class Enable = void>
struct Codec;

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kOther };
enum class Step : std::uint8_t { kItem, kEnd, kError };

struct Number {
  enum class Type : std::uint8_t { kU64, kI64, kF64 };
  Type type = Type::kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  double as_f64() const {
    switch (type) {
      case Type::kU64:
        return static_cast<double>(u);
      case Type::kI64:
        return static_cast<double>(i);
      case Type::kF64:
        break;
    }
    return f;
  }
};

struct ReadOptions {
  // Decision: a record that held a NaN or an infinity was written with null there; reading
  // null back into an f64 as NaN keeps every written record loadable (refusing it would leave
  // such a checkpoint unreadable for good). The reading is lossy: null keeps neither the kind
  // nor the sign, so +inf and -inf come back as NaN too.
  bool null_f64_as_nan = true;
  // Maximum nesting of arrays and objects, the outermost value counting as the first.
  int max_depth = 127;
  // An object member that the record does not name fails with "unknown field" instead of being
  // skipped: for files a person writes by hand, where a misspelt name would otherwise go unseen.
  bool deny_unknown_members = false;
};

}  // namespace velmora::json
