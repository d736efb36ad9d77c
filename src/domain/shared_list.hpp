#pragma once
// An immutable list shared by reference count: copies of a record that holds one share the
// elements instead of copying them. Equality compares the elements.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "common/json/record.hpp"

namespace velmora::domain {

template <class T>
class SharedList {
 public:
  SharedList() = default;
  explicit SharedList(std::vector<T> items)
      : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}

  const std::vector<T>& items() const { return items_ ? *items_ : kEmpty; }
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const T& operator[](std::size_t i) const { return items()[i]; }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }

  // True when both hold the very same elements (not merely equal ones).
  bool shares_with(const SharedList& other) const { return items_ == other.items_; }
  long use_count() const { return items_.use_count(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }

 private:
  static inline const std::vector<T> kEmpty{};
  std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace velmora::domain

namespace velmora::json {

// Written and read as the list it holds.
template <class T>
struct Codec<domain::SharedList<T>> {
  static void write(Writer& w, const domain::SharedList<T>& v) {
    Codec<std::vector<T>>::write(w, v.items());
  }
  template <class Src>
  static bool read(Src& s, domain::SharedList<T>& out) {
    std::vector<T> items;
    if (!Codec<std::vector<T>>::read(s, items)) return false;
    out = domain::SharedList<T>(std::move(items));
    return true;
  }
};

}  // namespace velmora::json
