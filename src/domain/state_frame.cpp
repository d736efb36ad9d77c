#include "domain/state_frame.hpp"

#include <atomic>

namespace velmora::domain {

static_assert(json::kMemberCount<StateFrame> == 33);

namespace {

// Length of the last frame text of one style. Frames are written up to 30 times a second and
// differ little from one to the next, so the buffer is reserved at that length (plus room for a
// few more deals) instead of growing from a small start: each doubling of a buffer of a few
// hundred kilobytes is a fresh allocation whose pages fault in one by one, which cost several
// times the writing itself.
class SizeHint {
 public:
  std::size_t reserve() const {
    const std::size_t last = last_.load(std::memory_order_relaxed);
    return last + last / 16 + 1024;
  }
  void record(std::size_t size) { last_.store(size, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> last_{0};
};

SizeHint g_compact_hint;
SizeHint g_pretty_hint;

std::string write_frame(const StateFrame& frame, json::Style style, SizeHint& hint) {
  json::Writer w(style, hint.reserve());
  json::Codec<StateFrame>::write(w, frame);
  std::string text = w.take();
  hint.record(text.size());
  return text;
}

}  // namespace

std::string write_state_frame(const StateFrame& frame) {
  return write_frame(frame, json::Style::kCompact, g_compact_hint);
}

std::string write_state_frame_pretty(const StateFrame& frame) {
  return write_frame(frame, json::Style::kPretty, g_pretty_hint);
}

std::expected<StateFrame, std::string> read_state_frame(std::string_view bytes) {
  // A checkpoint a trader opened and saved in a text editor may come back with a UTF-8
  // byte-order mark in front; it is no part of the JSON.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  return json::from_text<StateFrame>(bytes);
}

}  // namespace velmora::domain
