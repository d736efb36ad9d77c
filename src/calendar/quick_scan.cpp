#include "calendar/quick_scan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/json/escapes.hpp"
#include "common/numbers.hpp"

namespace velmora::calendar::quick::detail {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether any of eight bytes ends a plain run of a string: a quote, a backslash, a control
// character or a byte above ASCII. (A borrow can flag a byte next to a real match, never a word
// without one, so a flagged word only sends the walk to the byte loop.)
bool has_special(std::uint64_t v) {
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
  return (zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) | below_space |
          (v & kHigh)) != 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

class Cursor {
 public:
  Cursor(std::string_view text, std::size_t at)
      : begin_(text.data()), p_(text.data() + at), end_(text.data() + text.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // The next byte after white space, or 0 at the end (no JSON token starts with a NUL byte).
  char next() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }
  void skip() { ++p_; }
  bool at_end() {
    ws();
    return p_ == end_;
  }

  // A string whose opening quote is the next byte: a view into the text when it holds no
  // escape, else decoded into `scratch`. Escapes other than \u are decoded here; \u, control
  // characters and bytes that are not UTF-8 are left to the full reader.
  bool string(std::string_view& out, std::string& scratch) {
    ++p_;
    const char* run = p_;
    bool escaped = false;
    for (;;) {
      while (end_ - p_ >= 8 && !has_special(load8(p_))) p_ += 8;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          scratch.append(run, static_cast<std::size_t>(p_ - run));
          out = scratch;
        } else {
          out = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (!escaped) scratch.clear();
      escaped = true;
      scratch.append(run, static_cast<std::size_t>(p_ - run));
      if (end_ - p_ < 2) return false;
      const char plain = json::plain_escape(p_[1]);
      if (plain == 0) return false;
      scratch += plain;
      p_ += 2;
      run = p_;
    }
  }

  // A number token; `integral` when it has neither fraction nor exponent.
  bool number(std::string_view& token, bool& integral) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return false;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    token = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // One of the words null, true and false, exactly.
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }

 private:
  // One multi-byte UTF-8 character at the cursor, by the rules the full reader applies.
  bool utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto left = static_cast<std::size_t>(end_ - p_);
    const unsigned char c = s[0];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (left < len || s[1] < lo || s[1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[k] < 0x80 || s[k] > 0xBF) return false;
    }
    p_ += len;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

// The integer a token of `number` names, when it is integral and fits the type. "-0" is left to
// the full reader, which reads it as the integer zero: it is rare enough not to be worth a case
// of its own here.
template <class I>
bool integer_of(std::string_view token, bool integral, I& out) {
  if (!integral) return false;
  const bool negative = token.front() == '-';
  if (negative) token.remove_prefix(1);
  std::uint64_t magnitude = 0;
  for (const char c : token) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  using L = std::numeric_limits<I>;
  if (!negative) {
    if (magnitude > static_cast<std::uint64_t>(L::max())) return false;
    out = static_cast<I>(magnitude);
    return true;
  }
  if constexpr (!std::is_signed_v<I>) {
    return false;
  } else {
    const auto limit = static_cast<std::uint64_t>(-(static_cast<std::int64_t>(L::min()) + 1)) + 1;
    if (magnitude == 0 || magnitude > limit) return false;
    out = static_cast<I>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    return true;
  }
}

template <class I>
bool read_integer(Cursor& c, I& out) {
  const char first = c.next();
  if (first != '-' && !is_digit(first)) return false;
  std::string_view token;
  bool integral = false;
  return c.number(token, integral) && integer_of(token, integral, out);
}

bool read_text(Cursor& c, std::string_view& out, std::string& scratch) {
  return c.next() == '"' && c.string(out, scratch);
}

// A master figure: a string as it stands, null as empty text, a boolean as its word, an integer
// as its digits and any other number as the shortest text that reads back the same.
bool read_figure(Cursor& c, std::string_view& out, std::string& scratch) {
  switch (c.next()) {
    case '"':
      return c.string(out, scratch);
    case 'n':
      out = {};
      return c.word("null");
    case 't':
      out = "true";
      return c.word("true");
    case 'f':
      out = "false";
      return c.word("false");
    default:
      break;
  }
  std::string_view token;
  bool integral = false;
  if (!c.number(token, integral)) return false;
  if (integral) {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    if (integer_of(token, true, u)) {
      scratch = std::to_string(u);
    } else if (integer_of(token, true, i)) {
      scratch = std::to_string(i);
    } else {
      return false;  // "-0", or beyond 64 bits: the full reader reads those
    }
  } else {
    double value = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
    if (res.ec != std::errc() || res.ptr != token.data() + token.size() || !std::isfinite(value))
      return false;
    scratch = common::format_shortest(value);
  }
  out = scratch;
  return true;
}

// After a member's value: true with `more` set when a further member follows, true with it
// clear at the object's end.
bool after_member(Cursor& c, bool& more) {
  const char n = c.next();
  if (n == '}') {
    c.skip();
    more = false;
    return true;
  }
  if (n != ',') return false;
  c.skip();
  more = true;
  return c.next() == '"';
}

// The rows of the array that lie in [from, to): `from` is 0 (the array's opening bracket is read
// first) or a row's opening brace; `to` is the document's end (the array must close there) or a
// row's opening brace, where the walk must arrive exactly after a comma. `object` reads one row
// from its opening brace.
template <class Object>
bool scan_array(std::string_view text, std::size_t from, std::size_t to, Object&& object) {
  Cursor c(text, from);
  const bool last = to == text.size();
  if (from == 0) {
    if (c.next() != '[') return false;
    c.skip();
    if (c.next() == ']') {
      c.skip();
      return last && c.at_end();
    }
  }
  for (;;) {
    if (c.next() != '{') return false;
    c.skip();
    if (c.next() != '"') return false;  // an empty object lacks the required members
    if (!object(c)) return false;
    const char n = c.next();
    if (n == ']') {
      c.skip();
      return last && c.at_end();
    }
    if (n != ',') return false;
    c.skip();
    c.ws();
    // Past the part's end means it did not end at a row: its cut lay inside a row.
    if (!last && c.offset() >= to) return c.offset() == to;
  }
}

// Which member a key names: its bit in the set of members seen, -1 for an unknown key. `after`
// is the member read before it in the row (-1 at the row's start): the documents list their
// members in one order, so the one after it is tried first.
template <std::size_t N>
int slot_of(const std::string_view (&keys)[N], std::string_view key, int after) {
  const auto guess = static_cast<std::size_t>(after + 1);
  if (guess < N && keys[guess] == key) return static_cast<int>(guess);
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::string_view kStoreKeys[] = {"id",   "time",   "time_msc", "currency", "impact",
                                           "name", "actual", "forecast", "previous"};
constexpr std::string_view kMasterKeys[] = {"id",     "time_msc", "currency", "impact", "name",
                                            "actual", "forecast", "previous", "revised"};

}  // namespace

bool scan_store(std::string_view text, std::size_t from, std::size_t to, StoreSink sink,
                void* ctx) {
  std::string scratch[10];
  StoreRow row;
  return scan_array(text, from, to, [&](Cursor& c) {
    unsigned seen = 0;
    int slot = -1;
    bool more = true;
    while (more) {
      std::string_view key;
      if (!c.string(key, scratch[9])) return false;
      if (c.next() != ':') return false;
      c.skip();
      slot = slot_of(kStoreKeys, key, slot);
      if (slot < 0 || (seen & (1u << slot)) != 0) return false;
      seen |= 1u << slot;
      bool ok = false;
      switch (slot) {
        case 0:
          ok = read_integer(c, row.id);
          break;
        case 1:
          ok = read_integer(c, row.time);
          break;
        case 2:
          ok = read_integer(c, row.time_msc);
          break;
        case 3:
          ok = read_text(c, row.currency, scratch[3]);
          break;
        case 4:
          ok = read_integer(c, row.impact);
          break;
        case 5:
          ok = read_text(c, row.name, scratch[5]);
          break;
        case 6:
          ok = read_text(c, row.actual, scratch[6]);
          break;
        case 7:
          ok = read_text(c, row.forecast, scratch[7]);
          break;
        default:
          ok = read_text(c, row.previous, scratch[8]);
          break;
      }
      if (!ok || !after_member(c, more)) return false;
    }
    if (seen != 0x1FF) return false;
    sink(ctx, row);
    return true;
  });
}

bool scan_master(std::string_view text, std::size_t from, std::size_t to, MasterSink sink,
                 void* ctx) {
  std::string scratch[10];
  constexpr unsigned kRequired = 1u << 0 | 1u << 1 | 1u << 3;  // id, time_msc, impact
  return scan_array(text, from, to, [&](Cursor& c) {
    MasterRow row;
    std::string_view revised;
    unsigned seen = 0;
    int slot = -1;
    bool more = true;
    while (more) {
      std::string_view key;
      if (!c.string(key, scratch[9])) return false;
      if (c.next() != ':') return false;
      c.skip();
      slot = slot_of(kMasterKeys, key, slot);
      if (slot < 0 || (seen & (1u << slot)) != 0) return false;
      seen |= 1u << slot;
      bool ok = false;
      switch (slot) {
        case 0:
          ok = read_text(c, row.id, scratch[0]);
          break;
        case 1:
          ok = read_integer(c, row.time_msc);
          break;
        case 2:
          ok = read_text(c, row.currency, scratch[2]);
          break;
        case 3:
          ok = read_integer(c, row.impact);
          break;
        case 4:
          ok = read_text(c, row.name, scratch[4]);
          break;
        case 5:
          ok = read_figure(c, row.actual, scratch[5]);
          break;
        case 6:
          ok = read_figure(c, row.forecast, scratch[6]);
          break;
        case 7:
          ok = read_figure(c, row.previous, scratch[7]);
          break;
        default:
          ok = read_figure(c, revised, scratch[8]);
          break;
      }
      if (!ok || !after_member(c, more)) return false;
    }
    if ((seen & kRequired) != kRequired) return false;
    sink(ctx, row);
    return true;
  });
}

}  // namespace velmora::calendar::quick::detail

namespace velmora::calendar::quick {

std::size_t next_row_start(std::string_view text, std::size_t at) {
  const auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  // Back from `i` over white space: the position of the byte before it, or npos.
  const auto before = [&](std::size_t i) {
    while (i > 0 && is_space(text[i - 1])) --i;
    return i == 0 ? std::string_view::npos : i - 1;
  };
  for (std::size_t i = text.find('{', at); i != std::string_view::npos; i = text.find('{', i + 1)) {
    const std::size_t comma = before(i);
    if (comma == std::string_view::npos || text[comma] != ',') continue;
    const std::size_t brace = before(comma);
    if (brace != std::string_view::npos && text[brace] == '}') return i;
  }
  return text.size();
}

std::vector<std::size_t> default_cuts(std::size_t bytes) {
  constexpr std::size_t kPartBytes = std::size_t{1} << 20;
  constexpr std::size_t kMostParts = 4;
  const std::size_t parts = std::clamp<std::size_t>(bytes / kPartBytes, 1, kMostParts);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < parts; ++i) cuts.push_back(bytes / parts * i);
  return cuts;
}

std::vector<std::size_t> part_starts(std::string_view text, std::span<const std::size_t> cuts) {
  std::vector<std::size_t> starts{0};
  for (const std::size_t cut : cuts) {
    const std::size_t start = next_row_start(text, std::max(cut, starts.back() + 1));
    if (start >= text.size()) break;
    starts.push_back(start);
  }
  starts.push_back(text.size());
  return starts;
}

}  // namespace velmora::calendar::quick
