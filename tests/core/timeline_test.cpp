/*
 * Pins down TimelineRegistry, BoundedRing and find_keyframe_time through their public calls. A
 * registry starts on timeline 1. Noting a time below the high water, or registering a time
 * strictly below it, opens a new timeline, records a fork and caps valid_until of the timelines
 * left behind. timeline_check then yields journal indices of the entries still live in a time
 * window. The ring tests fix which pushed elements survive the limit, and the keyframe tests fix
 * the order in which timelines are searched.
 */
#include "zelk_core/timeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::core {
namespace {

using Registry = TimelineRegistry<std::string>;

TEST(TimelineRegistry, NewRegistryStartsOnTimelineOne) {
  Registry r;
  EXPECT_EQ(r.current(), 1u);
  EXPECT_EQ(r.high_water(), 0);
  EXPECT_EQ(r.timelines(), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(r.forks().empty());
  // Nothing noted yet: an explicit rewind has nothing to fork from.
  EXPECT_FALSE(r.timeline_register(100));
  EXPECT_EQ(r.current(), 1u);
}

TEST(TimelineRegistry, TimeGoingBackForksWithTheIntentAsCause) {
  Registry r;
  CausalityTuple first = r.timeline_note_time(5'000, 11, 21, 7, 1, "open");
  EXPECT_EQ(first.timeline_id, 1u);
  EXPECT_EQ(first.intent_sim_time_msc, 5'000);
  EXPECT_EQ(first.market_event_seq_at_admission, 11u);
  EXPECT_EQ(first.engine_intent_seq, 21u);
  EXPECT_EQ(r.high_water(), 5'000);

  // 4,000 is below the high water of 5,000, so this note forks. Timeline 2 opens, the fork lists
  // 2, 1, 4,000 and this intent's seq 22, and the high water drops to 4,000.
  CausalityTuple second = r.timeline_note_time(4'000, 12, 22, 0, 0, "close");
  EXPECT_EQ(second.timeline_id, 2u);
  EXPECT_EQ(r.current(), 2u);
  ASSERT_EQ(r.forks().size(), 1u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.forks()[0], (TimelineFork{2, 1, 4'000, 22}));
  EXPECT_EQ(r.valid_until(1), 4'000);
  EXPECT_EQ(r.high_water(), 4'000);

  ASSERT_EQ(r.journal().size(), 2u);
  const auto& e = r.journal()[0];
  EXPECT_EQ(e.action, "open");
  EXPECT_EQ(e.timeline_id, 1u);
  // value and flag are the fourth and fifth arguments of the first note (7 and 1).
  EXPECT_EQ(e.value, 7u);
  EXPECT_EQ(e.flag, 1u);
  EXPECT_EQ(r.journal()[1].timeline_id, 2u);
}

TEST(TimelineRegistry, RegisterOpensOnlyBeforeTheHighWater) {
  Registry r;
  r.timeline_note_time(10'000, 0, 1, 0, 0, "a");
  // A register at exactly the high water of 10,000, or above it, opens nothing. Only 6,000,
  // strictly below, forks.
  EXPECT_FALSE(r.timeline_register(10'000));
  EXPECT_FALSE(r.timeline_register(12'000));
  EXPECT_EQ(r.current(), 1u);
  EXPECT_TRUE(r.timeline_register(6'000));
  EXPECT_EQ(r.current(), 2u);
  EXPECT_EQ(r.forks()[0], (TimelineFork{2, 1, 6'000, 0}));
}

TEST(TimelineRegistry, SecondRewindLowersEveryLeftTimeline) {
  Registry r;
  r.timeline_note_time(10'000, 0, 1, 0, 0, "a");
  ASSERT_TRUE(r.timeline_register(6'000));  // 1 -> 2
  r.timeline_note_time(9'000, 0, 2, 0, 0, "b");
  ASSERT_TRUE(r.timeline_register(3'000));  // 2 -> 3
  EXPECT_EQ(r.current(), 3u);
  // The rewind to 3,000 caps both earlier timelines, so timeline 1's earlier cap of 6,000 drops to
  // 3,000 too.
  EXPECT_EQ(r.valid_until(1), 3'000);
  EXPECT_EQ(r.valid_until(2), 3'000);
  EXPECT_EQ(r.timelines(), (std::vector<std::uint64_t>{1, 2, 3}));

  struct Case {
    std::uint64_t timeline;
    std::int64_t t;
    bool live;
  } cases[] = {
      {1, 5'000, false}, {1, 3'000, true},  {2, 3'001, false},
      {2, 2'000, true},  {3, 99'000, true}, {4, 0, false},
  };
  // Caps are inclusive: timeline 1 is live at 3,000 but not at 5,000, and timeline 2 is dead at
  // 3,001. The current timeline 3 is live at any time, and the unknown timeline 4 never is.
  for (const Case& c : cases) {
    EXPECT_EQ(r.timeline_is_current_or_ancestor(c.timeline, c.t), c.live)
        << c.timeline << " @ " << c.t;
  }
}

TEST(TimelineRegistry, CheckReturnsLiveEntriesInWindow) {
  Registry r;
  EXPECT_TRUE(r.timeline_check(0, 100'000).empty());
  r.timeline_note_time(1'000, 0, 1, 0, 0, "a");
  r.timeline_note_time(3'000, 0, 2, 0, 0, "b");
  r.timeline_note_time(8'000, 0, 3, 0, 0, "c");
  ASSERT_TRUE(r.timeline_register(3'000));  // "c" is abandoned, "b" at the target stays
  r.timeline_note_time(4'000, 0, 4, 0, 0, "d");

  std::vector<std::string> got;
  // "a" at 1,000 shows the window's lower bound is inclusive. "c" is dropped because its timeline
  // was abandoned, while "d" on timeline 2 is returned.
  for (std::size_t i : r.timeline_check(1'000, 8'000)) got.push_back(r.journal()[i].action);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "d"}));

  got.clear();
  for (std::size_t i : r.timeline_check(2'000, 3'999)) got.push_back(r.journal()[i].action);
  EXPECT_EQ(got, (std::vector<std::string>{"b"}));
}

// A rewind re-applies what it got while journaling again: the answer must survive the
// journal growing under it.
TEST(TimelineRegistry, CheckedEntriesStayUsableWhileTheJournalGrows) {
  Registry r;
  for (int i = 0; i < 4; ++i) {
    r.timeline_note_time(1'000 * (i + 1), 0, i + 1, 0, 0, "intent number " + std::to_string(i));
  }
  std::vector<std::string> replayed;
  // The indices are fixed when the check returns. The 64 notes added during the loop never show up
  // in the replay, and each entry is read afresh through journal()[i].
  for (std::size_t i : r.timeline_check(0, 10'000)) {
    // Copied before noting again, because the notes below grow the journal and could invalidate a
    // reference into it.
    const std::string action = r.journal()[i].action;
    replayed.push_back(action);
    for (int k = 0; k < 16; ++k) {
      r.timeline_note_time(20'000 + k, 0, 100 + k, 0, 0, action + " again");
    }
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"intent number 0", "intent number 1",
                                                "intent number 2", "intent number 3"}));
}

TEST(BoundedRing, KeepsTheLastElementsInPushOrder) {
  BoundedRing<int> ring(512, 512);
  // 600 pushes into a limit of 512 drop the first 88 (600 - 512), so index 0 holds 88 and index
  // 511 holds 599.
  for (int i = 0; i < 600; ++i) ring_push(ring, i);
  ASSERT_EQ(ring.size(), 512u);
  EXPECT_EQ(ring.oldest(), 88);
  EXPECT_EQ(ring.newest(), 599);
  for (std::size_t i = 0; i < ring.size(); ++i) ASSERT_EQ(ring[i], static_cast<int>(88 + i));
  EXPECT_EQ(ring.capacity(), 512u);
}

TEST(BoundedRing, GrowsUpToItsLimit) {
  // Although the second argument is only 2, the ring grows to its limit of 10. The 25 pushes leave
  // "15" through "24".
  BoundedRing<std::string> ring(10, 2);
  for (int i = 0; i < 25; ++i) ring_push(ring, std::to_string(i));
  EXPECT_EQ(ring.size(), 10u);
  EXPECT_EQ(ring.oldest(), "15");
  EXPECT_EQ(ring.newest(), "24");
}

TEST(BoundedRing, LimitZeroKeepsOnlyTheNewest) {
  // A limit of 0 behaves like 1: each push replaces the single element.
  for (std::size_t limit : {0u, 1u}) {
    BoundedRing<int> ring(limit, 0);
    ring_push(ring, 1);
    ring_push(ring, 2);
    ring_push(ring, 3);
    ASSERT_EQ(ring.size(), 1u) << limit;
    EXPECT_EQ(ring.newest(), 3) << limit;
  }
}

// Test element carrying only a timeline and a time, read through the two accessor lambdas below.
struct Keyframe {
  std::uint64_t timeline;
  std::int64_t time;
};

TEST(BoundedRing, KeyframeSearchPrefersTheNearestTimeline) {
  BoundedRing<Keyframe> ring(16'384, 1'024);
  for (Keyframe k : {Keyframe{1, 1'000}, Keyframe{1, 2'000}, Keyframe{2, 2'500}, Keyframe{3, 1'500},
                     Keyframe{2, 2'800}, Keyframe{3, 1'800}}) {
    ring_push(ring, k);
  }
  auto tl = [](const Keyframe& k) { return k.timeline; };
  auto tm = [](const Keyframe& k) { return k.time; };
  // Timelines are tried in this order. The first one holding a keyframe at or before the target
  // wins, with its latest such time. At 3,000, timeline 3 gives 1,800 even though timeline 2 holds
  // 2,800.
  const std::vector<std::uint64_t> order{3, 2, 1};
  // Timeline 2 has later qualifying keyframes, yet timeline 3 comes first.
  EXPECT_EQ(find_keyframe_time(ring, 3'000, order, tl, tm), 1'800);
  EXPECT_EQ(find_keyframe_time(ring, 1'700, order, tl, tm), 1'500);
  // Nothing of timeline 3 at or before 1,400: timeline 2 has none either, timeline 1 does.
  EXPECT_EQ(find_keyframe_time(ring, 1'400, order, tl, tm), 1'000);
  // 999 is before every keyframe on every timeline.
  EXPECT_EQ(find_keyframe_time(ring, 999, order, tl, tm), std::nullopt);
  // Only timeline 7 is searched, and the ring holds none of it. Keyframes of timelines outside the
  // order are not returned, even for a late target.
  const std::vector<std::uint64_t> none{7};
  EXPECT_EQ(find_keyframe_time(ring, 9'999, none, tl, tm), std::nullopt);
}

}  // namespace
}  // namespace zelk::core
