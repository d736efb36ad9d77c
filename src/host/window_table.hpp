#pragma once
// The windows of a back end by label: what both back ends keep the same way (labels are unique
// and exact, listed in sorted order; a destroyed window leaves only its own entry). Not
// thread-safe: the back end guards it (its model lock, or its main thread).
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/window_host.hpp"

namespace velmora::host {

template <class W>
class WindowTable {
 public:
  using Ptr = std::shared_ptr<W>;

  // Whether a new window may take `label`: it must not be empty or in use.
  [[nodiscard]] Result<> check_new(std::string_view label) const {
    if (label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (windows_.contains(label)) {
      return std::unexpected(fmt::format("a window labelled {} already exists", label));
    }
    return {};
  }
  // After check_new() succeeded for its label.
  void add(Ptr window) {
    std::string label = window->label();
    windows_.emplace(std::move(label), std::move(window));
  }

  // The window of that label, or null.
  Ptr find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    out.reserve(windows_.size());
    for (const auto& [label, window] : windows_) out.push_back(label);
    return out;
  }

  // Drops `window`'s entry, unless its label already names a newer window.
  void remove(const Ptr& window) {
    auto it = windows_.find(window->label());
    if (it != windows_.end() && it->second == window) windows_.erase(it);
  }
  // Empties the table, handing back every window it held.
  std::vector<Ptr> take_all() {
    std::vector<Ptr> out;
    out.reserve(windows_.size());
    for (auto& [label, window] : windows_) out.push_back(std::move(window));
    windows_.clear();
    return out;
  }

  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [label, window] : windows_) fn(*window);
  }

 private:
  std::map<std::string, Ptr, std::less<>> windows_;
};

}  // namespace velmora::host
