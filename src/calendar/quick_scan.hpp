#pragma once
// The quick readers of the two large calendar documents, the store and the server master. They
// take the common form of each document in one tight pass over its bytes, with texts as views
// into the document, and say "not mine" for anything else: a fault anywhere, and also the rare
// valid forms they leave out (a \u escape, an unknown key, a number too large or too fine for
// them). The caller then reads the same bytes with the full reader, which gives the answer or
// the exact error. So a quick read either matches the full read exactly or does not happen.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::calendar::quick {

// One stored event, its texts valid until the next row (they may point into scratch space).
struct StoreRow {
  std::uint64_t id = 0;
  std::int64_t time = 0;
  std::int64_t time_msc = 0;
  std::string_view currency;
  std::int32_t impact = 0;
  std::string_view name;
  std::string_view actual;
  std::string_view forecast;
  std::string_view previous;
};

// One master row as read (before any trimming), under the same lifetime rule; a missing text is
// empty, `revised` is checked and left out.
struct MasterRow {
  std::string_view id;
  std::int64_t time_msc = 0;
  std::string_view currency;
  std::int32_t impact = 0;
  std::string_view name;
  std::string_view actual;
  std::string_view forecast;
  std::string_view previous;
};

// Calls `row(const StoreRow&)` for every event of the store's text, in order; false when the
// text is not one the quick reader takes (rows already handed over must then be discarded).
template <class F>
bool scan_store(std::string_view text, F&& row);

// The store's rows of [from, to) only, under the rules of `scan_master_part` below.
template <class F>
bool scan_store_part(std::string_view text, std::size_t from, std::size_t to, F&& row);

// The same for the master's text with `row(const MasterRow&)`.
template <class F>
bool scan_master(std::string_view text, F&& row);

// The master read in parts, one thread per part: a part runs from the document's start or a
// row's opening brace up to the next part's start. `next_row_start` proposes a start: the first
// "{" at or after `at` that follows a "}" and a comma (white space aside), text.size() when there
// is none. It only guesses (the bytes may lie inside a string); `scan_master_part` checks the
// guess: it reads the rows of [from, to) and is true only when the part ends exactly at `to` (at
// the document's end for the last part), so when every part of a document is true, their rows
// in order are exactly the rows `scan_master` hands over, and when one is false the caller reads
// the document whole.
std::size_t next_row_start(std::string_view text, std::size_t at);

// Where a document of `bytes` bytes is cut into parts: about a mebibyte each, at most four (none
// for a small document).
std::vector<std::size_t> default_cuts(std::size_t bytes);
// Where the parts start (the first at 0), each cut moved on to a proposed row start, and the
// text's end last.
std::vector<std::size_t> part_starts(std::string_view text, std::span<const std::size_t> cuts);
template <class F>
bool scan_master_part(std::string_view text, std::size_t from, std::size_t to, F&& row);

// ---------------------------------------------------------------------------------------------

namespace detail {

// The walk over one document; rows are handed over through a plain function pointer so that the
// walk itself is compiled once.
using StoreSink = void (*)(void* ctx, const StoreRow& row);
using MasterSink = void (*)(void* ctx, const MasterRow& row);
bool scan_store(std::string_view text, std::size_t from, std::size_t to, StoreSink sink, void* ctx);
bool scan_master(std::string_view text, std::size_t from, std::size_t to, MasterSink sink,
                 void* ctx);

}  // namespace detail

template <class F>
bool scan_store_part(std::string_view text, std::size_t from, std::size_t to, F&& row) {
  return detail::scan_store(
      text, from, to,
      [](void* ctx, const StoreRow& r) { (*static_cast<std::remove_reference_t<F>*>(ctx))(r); },
      &row);
}

template <class F>
bool scan_store(std::string_view text, F&& row) {
  return scan_store_part(text, 0, text.size(), std::forward<F>(row));
}

template <class F>
bool scan_master_part(std::string_view text, std::size_t from, std::size_t to, F&& row) {
  return detail::scan_master(
      text, from, to,
      [](void* ctx, const MasterRow& r) { (*static_cast<std::remove_reference_t<F>*>(ctx))(r); },
      &row);
}

template <class F>
bool scan_master(std::string_view text, F&& row) {
  return scan_master_part(text, 0, text.size(), std::forward<F>(row));
}

}  // namespace velmora::calendar::quick
