#pragma once
// The engine's tick buffer: ticks in ascending time, appended at the back by the prefetch chunks
// and dropped from the front once applied. Dropping only moves a start index: erasing from the
// front of a vector would move the whole kept history (a million ticks and more) on every pass.
// The dead front is reclaimed in one move once it is as large as half the live ticks, or when an
// append would otherwise grow the storage, so each tick is moved a bounded number of times.
#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "archive/tick_format.hpp"

namespace velmora::engine {

// Asks the kernel to back the untouched storage at `data` with huge pages where it can. A grown
// buffer is a hundred megabytes written once front to back; in small pages its first fill costs
// a fault every 4 KiB, which is most of what makes a session's first day slower than the next.
void advise_huge_pages(void* data, std::size_t bytes);

class TickBuffer {
 public:
  using value_type = archive::TickRecord;
  using const_iterator = std::vector<value_type>::const_iterator;

  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  const value_type& operator[](std::size_t i) const { return data_[head_ + i]; }
  const value_type& front() const { return data_[head_]; }
  const value_type& back() const { return data_.back(); }
  const_iterator begin() const { return data_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return data_.end(); }
  std::size_t capacity() const { return data_.capacity(); }
  void reserve(std::size_t n) { data_.reserve(n); }

  // Makes room for `extra` more ticks. When the storage must grow it grows at once to at least
  // `working_size` (the live ticks move once, without the dead front), instead of doubling step
  // by step from the initial room, which copies the whole buffer at every step.
  void make_room(std::size_t extra, std::size_t working_size) {
    // An empty buffer that this many ticks would fill grows now, with nothing to move: at the
    // next append it would move all of them into storage never touched before.
    const bool fills_empty =
        data_.empty() && extra > 0 && extra >= data_.capacity() && working_size > data_.capacity();
    if (!fills_empty && data_.size() + extra <= data_.capacity()) return;
    if (head_ > 0 && size() + extra <= data_.capacity()) {
      compact();
      return;
    }
    std::vector<value_type> grown;
    grown.reserve(std::max(working_size, size() + extra));
    advise_huge_pages(grown.data(), grown.capacity() * sizeof(value_type));
    grown.insert(grown.end(), begin(), end());
    data_ = std::move(grown);
    head_ = 0;
  }

  void append(std::span<const value_type> ticks) {
    if (head_ > 0 && data_.size() + ticks.size() > data_.capacity()) compact();
    data_.insert(data_.end(), ticks.begin(), ticks.end());
  }

  // Drops the first n ticks (n <= size()).
  void drop_front(std::size_t n) {
    head_ += n;
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    } else if (head_ >= size() / 2) {
      compact();
    }
  }

  // Takes `ticks` (ascending) as the whole buffer without copying them: a deep rewind's read.
  void replace(std::vector<value_type> ticks) {
    data_ = std::move(ticks);
    head_ = 0;
  }

  // The live ticks, for the rare merges that must reorder them.
  std::span<value_type> live() { return {data_.data() + head_, size()}; }
  // Keeps the first `n` live ticks.
  void truncate(std::size_t n) { data_.resize(head_ + n); }

 private:
  void compact() {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<value_type> data_;
  std::size_t head_ = 0;
};

}  // namespace velmora::engine
