#pragma once
// Process-wide cells.
//
// PoisonCell: a value behind its own lock. When code fails (throws) while holding the lock,
// the cell is poisoned for the rest of the process: writers then drop their value and
// readers see nothing, so one failed task cannot leave half-written state for others.
//
// Lazy: a value created on first use by exactly one creator; concurrent first users wait
// for it, later users read it without locking; it is never replaced.
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::common {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonCell {
 public:
  PoisonCell() = default;
  explicit PoisonCell(T initial) : value_(std::move(initial)) {}

  // Exclusive access; a guard destroyed while an exception unwinds poisons the cell.
  class Guard {
   public:
    explicit Guard(PoisonCell& cell)
        : cell_(cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) cell_.poisoned_.store(true);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return cell_.poisoned_.load(); }
    T& operator*() { return cell_.value_; }
    T* operator->() { return &cell_.value_; }

   private:
    PoisonCell& cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(); }

  // A copy of the value; none once poisoned.
  std::optional<T> load() {
    Guard g(*this);
    if (g.poisoned()) return std::nullopt;
    return *g;
  }
  // Replaces the value; a poisoned cell drops it and answers false.
  bool store(T value) {
    Guard g(*this);
    if (g.poisoned()) return false;
    *g = std::move(value);
    return true;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T>
class Lazy {
 public:
  explicit Lazy(std::function<T()> creator) : creator_(std::move(creator)) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  const T& get() {
    std::call_once(once_, [this] { value_.emplace(creator_()); });
    return *value_;
  }
  T& get_mut() {
    std::call_once(once_, [this] { value_.emplace(creator_()); });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::function<T()> creator_;
  std::optional<T> value_;
};

}  // namespace velmora::common
