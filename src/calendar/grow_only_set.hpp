#pragma once
// A set that is only ever added to, held in one block of memory: an import claims tens of
// thousands of ids, and one allocation for them all costs far less than one per id.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::calendar {

// `Hash` must spread its keys over all 64 bits (the low bits pick the slot).
template <class Key, class Hash>
class GrowOnlySet {
 public:
  explicit GrowOnlySet(std::size_t expected = 0) { resize(slots_for(expected)); }

  // True when `key` was not in the set (it is now).
  bool insert(const Key& key) {
    if (2 * (size_ + 1) > keys_.size()) grow();
    std::size_t i = slot_of(key);
    for (; used_[i] != 0; i = (i + 1) & mask_) {
      if (keys_[i] == key) return false;
    }
    used_[i] = 1;
    keys_[i] = key;
    ++size_;
    return true;
  }

  bool contains(const Key& key) const {
    for (std::size_t i = slot_of(key); used_[i] != 0; i = (i + 1) & mask_) {
      if (keys_[i] == key) return true;
    }
    return false;
  }

 private:
  static std::size_t slots_for(std::size_t count) {
    return std::bit_ceil(std::max<std::size_t>(16, 2 * count + 1));
  }
  std::size_t slot_of(const Key& key) const {
    return static_cast<std::size_t>(Hash{}(key)) & mask_;
  }
  void resize(std::size_t slots) {
    keys_.assign(slots, Key{});
    used_.assign(slots, 0);
    mask_ = slots - 1;
    size_ = 0;
  }
  void grow() {
    std::vector<Key> keys = std::move(keys_);
    std::vector<std::uint8_t> used = std::move(used_);
    resize(keys.size() * 2);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (used[i] != 0) insert(keys[i]);
    }
  }

  std::vector<Key> keys_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// An event id's bits mixed (the finaliser of SplitMix64), so that ids that differ only in their
// high bits still land in different slots.
struct MixedIdHash {
  std::uint64_t operator()(std::uint64_t id) const {
    id ^= id >> 30;
    id *= 0xbf58476d1ce4e5b9ULL;
    id ^= id >> 27;
    id *= 0x94d049bb133111ebULL;
    return id ^ (id >> 31);
  }
};

}  // namespace velmora::calendar
