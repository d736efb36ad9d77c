#pragma once
// Timelines of a rewindable session and the capacity-limited rings the engine keeps its recent
// frames and keyframes in.
//
// Every rewind opens a new timeline; what the abandoned timeline recorded after the rewind
// target stops counting. The registry numbers the timelines, remembers up to when each left
// timeline stays valid, journals every executed intent with its causal stamp, and answers
// whether an event still belongs to the live history. Nothing here locks: the engine's loop
// task owns the registry and the rings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk_core/records.hpp"

namespace zelk::core {

struct TimelineFork {
  std::uint64_t timeline = 0;  // the new number
  std::uint64_t parent = 0;
  std::int64_t fork_time = 0;
  // Engine intent sequence of the intent that forked; 0 for an explicit rewind.
  std::uint64_t cause = 0;

  friend bool operator==(const TimelineFork&, const TimelineFork&) = default;
};

// One executed intent. `Action` is the engine's action record; the registry only stores it.
template <class Action>
struct TimelineJournalEntry {
  Action action{};
  std::uint64_t timeline_id = 0;
  std::int64_t intent_sim_time_msc = 0;
  std::uint64_t market_event_seq_at_admission = 0;
  std::uint64_t engine_intent_seq = 0;
  std::uint64_t value = 0;  // passed through for the engine
  std::uint8_t flag = 0;    // passed through for the engine
};

template <class Action>
class TimelineRegistry {
 public:
  using Entry = TimelineJournalEntry<Action>;

  std::uint64_t current() const { return current_; }
  std::int64_t high_water() const { return high_water_; }
  const std::vector<std::uint64_t>& timelines() const { return timelines_; }
  const std::vector<TimelineFork>& forks() const { return forks_; }
  const std::vector<Entry>& journal() const { return journal_; }
  std::optional<std::int64_t> valid_until(std::uint64_t timeline) const {
    auto it = valid_until_.find(timeline);
    if (it == valid_until_.end()) return std::nullopt;
    return it->second;
  }

  // Journals an executed intent and returns its causal stamp. A time earlier than the latest
  // noted one forks a new timeline (time went back without an explicit rewind).
  CausalityTuple timeline_note_time(std::int64_t t, std::uint64_t market_event_seq,
                                    std::uint64_t engine_intent_seq, std::uint64_t value,
                                    std::uint8_t flag, Action action) {
    if (high_water_ >= 1 && t < high_water_) {
      open_timeline(t, engine_intent_seq);
    } else {
      high_water_ = std::max(high_water_, t);
    }
    journal_.push_back(
        Entry{std::move(action), current_, t, market_event_seq, engine_intent_seq, value, flag});
    CausalityTuple tuple;
    tuple.timeline_id = current_;
    tuple.intent_sim_time_msc = t;
    tuple.market_event_seq_at_admission = market_event_seq;
    tuple.engine_intent_seq = engine_intent_seq;
    return tuple;
  }

  // An explicit rewind to t; opens a timeline only when t lies before the latest noted time.
  bool timeline_register(std::int64_t t) {
    if (high_water_ < 1 || t >= high_water_) return false;
    open_timeline(t, 0);
    return true;
  }

  // Whether an event of timeline k at time t belongs to the live history. An event exactly at
  // a rewind target stays live.
  bool timeline_is_current_or_ancestor(std::uint64_t k, std::int64_t t) const {
    if (k == current_) return true;
    auto it = valid_until_.find(k);
    return it != valid_until_.end() && it->second >= t;
  }

  // The positions in journal() of the entries with from <= time <= to that are still live, in
  // journal order. Positions, not references: the journal only grows, so they stay valid while
  // the caller journals again (a rewind re-applies the entries it got).
  std::vector<std::size_t> timeline_check(std::int64_t from, std::int64_t to) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < journal_.size(); ++i) {
      const Entry& e = journal_[i];
      if (e.intent_sim_time_msc < from || e.intent_sim_time_msc > to) continue;
      if (timeline_is_current_or_ancestor(e.timeline_id, e.intent_sim_time_msc)) out.push_back(i);
    }
    return out;
  }

 private:
  void open_timeline(std::int64_t t, std::uint64_t cause) {
    forks_.push_back(TimelineFork{current_ + 1, current_, t, cause});
    for (std::uint64_t k : timelines_) {
      auto it = valid_until_.find(k);
      if (it != valid_until_.end() && t < it->second) it->second = t;
    }
    valid_until_.try_emplace(current_, t);
    timelines_.push_back(current_ + 1);
    current_ += 1;
    high_water_ = t;
  }

  std::uint64_t current_ = 1;
  std::int64_t high_water_ = 0;  // below 1: no time noted yet
  std::vector<std::uint64_t> timelines_{1};
  std::unordered_map<std::uint64_t, std::int64_t> valid_until_;
  std::vector<TimelineFork> forks_;
  std::vector<Entry> journal_;
};

// A circular buffer that holds at most `limit` elements; pushing into a full ring drops the
// oldest. A limit of 0 behaves like 1 (the newest element is always kept).
template <class T>
class BoundedRing {
 public:
  BoundedRing(std::size_t limit, std::size_t initial_capacity) : limit_(limit) {
    slots_.resize(initial_capacity);
  }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::size_t limit() const { return limit_; }
  std::size_t capacity() const { return slots_.size(); }

  // Element i counted from the oldest (0) to the newest (size() - 1).
  const T& operator[](std::size_t i) const { return *slots_[(head_ + i) % slots_.size()]; }
  const T& oldest() const { return (*this)[0]; }
  const T& newest() const { return (*this)[len_ - 1]; }

  void ring_push(T element) {
    if (len_ >= limit_ && len_ > 0) {
      slots_[head_].reset();
      head_ = (head_ + 1) % slots_.size();
      len_ -= 1;
    }
    if (len_ == slots_.size()) grow();
    slots_[(head_ + len_) % slots_.size()].emplace(std::move(element));
    len_ += 1;
  }

  void clear() {
    for (auto& s : slots_) s.reset();
    head_ = 0;
    len_ = 0;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(4, slots_.size() * 2));
    for (std::size_t i = 0; i < len_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  std::size_t limit_ = 0;
};

template <class T>
void ring_push(BoundedRing<T>& ring, T element) {
  ring.ring_push(std::move(element));
}

// The latest keyframe time usable for a rewind to t: for each timeline number in the given
// order, the newest keyframe of that timeline at or before t. `timeline_of` and `time_of` read
// the two fields of the engine's keyframe record.
template <class T, class TimelineOf, class TimeOf>
std::optional<std::int64_t> find_keyframe_time(const BoundedRing<T>& ring, std::int64_t t,
                                               std::span<const std::uint64_t> numbers,
                                               TimelineOf timeline_of, TimeOf time_of) {
  for (std::uint64_t k : numbers) {
    for (std::size_t i = ring.size(); i-- > 0;) {
      const T& kf = ring[i];
      if (timeline_of(kf) == k && time_of(kf) <= t) return time_of(kf);
    }
  }
  return std::nullopt;
}

}  // namespace zelk::core
