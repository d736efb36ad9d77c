/*
 * Tests the cleanup planner, which proposes checkpoint files for deletion as untraded, when old
 * enough and without deals or open positions, or as superseded. Excluded paths and the running
 * session are held back, and the plan reports counts and bytes per kind plus a JSON form. The
 * summary helper derives path, session name, id and size from one name, so the expected byte
 * totals can be worked out by hand.
 */
#include "checkpoints/cleanup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::checkpoints {
namespace {

// A fixed current time in milliseconds; kDay is one day in milliseconds.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// The size is 100 plus the name's length, e.g. exact gives 105; the id is id- plus the name.
CheckpointSummary summary(std::string name, std::int64_t saved, std::uint64_t deals = 0,
                          std::uint64_t positions = 0) {
  CheckpointSummary s;
  s.file_name = name + ".json";
  s.file_path = "/w/checkpoints/" + s.file_name;
  s.session_name = name;
  s.persistent_session_id = "id-" + name;
  s.saved_wall_msc = saved;
  s.deals_count = deals;
  s.open_positions_count = positions;
  s.file_size_bytes = 100 + name.size();
  s.is_valid = true;
  return s;
}

// Candidates flattened to file:kind in plan order, which follows the input order.
std::vector<std::string> names(const CleanupPlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.candidates) out.push_back(c.file_name + ":" + c.kind);
  return out;
}

TEST(CleanupPlan, SelectsByKindAgeAndTrading) {
  auto superseded_young = summary("dup", kNow - 60'000, 5, 1);
  superseded_young.superseded_by = "/w/checkpoints/new.json";
  auto invalid_superseded = summary("bad", kNow - 30 * kDay);
  invalid_superseded.is_valid = false;
  invalid_superseded.superseded_by = "/w/checkpoints/new.json";
  // A superseded file is proposed even when young and traded, but not when it is invalid.
  const std::vector<CheckpointSummary> list = {
      summary("exact", kNow - kDay),            // exactly one day: proposed
      summary("young", kNow - kDay + 1),        // one millisecond short
      summary("traded", kNow - 30 * kDay, 3),   // has deals
      summary("open", kNow - 30 * kDay, 0, 1),  // one open position
      summary("future", kNow + kDay),           // saved in the future
      summary("undated", 0),                    // save time unknown: never old enough
      superseded_young,
      invalid_superseded,
  };
  // A day count of 0 gives the same plan as 1: young, one millisecond short of a day, stays out.
  for (std::uint32_t days : {0u, 1u}) {
    const auto plan = plan_cleanup(list, kNow, days, {}, std::nullopt);
    EXPECT_EQ(names(plan), (std::vector<std::string>{"exact.json:untraded", "dup.json:superseded"}))
        << days;
    EXPECT_EQ(plan.untraded_count, 1u);
    EXPECT_EQ(plan.superseded_count, 1u);
    // 105 for exact plus 103 for dup gives the total of 208.
    EXPECT_EQ(plan.untraded_bytes, 105u);
    EXPECT_EQ(plan.superseded_bytes, 103u);
    EXPECT_EQ(plan.total_bytes, 208u);
    EXPECT_FALSE(plan.active_excluded);
  }
  // At two days, exact is one day old and no longer qualifies.
  EXPECT_TRUE(plan_cleanup(list, kNow, 2, {}, std::nullopt).untraded_count == 0);
  // The largest day count does not overflow.
  EXPECT_EQ(plan_cleanup(list, kNow, 4'294'967'295u, {}, std::nullopt).untraded_count, 0u);
  // A clock before 1970 proposes no untraded file.
  EXPECT_EQ(plan_cleanup(list, -5, 1, {}, std::nullopt).untraded_count, 0u);
}

TEST(CleanupPlan, ExclusionsAndTheRunningSession) {
  const auto old = kNow - 10 * kDay;
  auto by_name = summary("s17_3", old);
  by_name.persistent_session_id = "something else";
  auto traded_running = summary("s9", old, 4);
  traded_running.persistent_session_id = "s9";
  const std::vector<CheckpointSummary> list = {by_name, summary("other", old), traded_running};

  struct Case {
    const char* name;
    std::set<std::string> excluded;
    std::optional<std::string> running;
    std::vector<std::string> expected;
    bool active_excluded;
  };
  // The running session matches either a summary's session name or its stored id, and then sets
  // active_excluded. An explicitly excluded path is removed first, so the flag stays false. A
  // traded running session was never a candidate, so holding it back sets no flag.
  const Case cases[] = {
      {"no session", {}, std::nullopt, {"s17_3.json:untraded", "other.json:untraded"}, false},
      {"held back by session name", {}, "s17_3", {"other.json:untraded"}, true},
      {"held back by stored id", {}, "id-other", {"s17_3.json:untraded"}, true},
      {"excluded path wins and leaves the flag",
       {"/w/checkpoints/s17_3.json"},
       "s17_3",
       {"other.json:untraded"},
       false},
      {"exclusion is case-sensitive",
       {"/w/checkpoints/OTHER.json"},
       std::nullopt,
       {"s17_3.json:untraded", "other.json:untraded"},
       false},
      {"a traded running session is no candidate anyway",
       {},
       "s9",
       {"s17_3.json:untraded", "other.json:untraded"},
       false},
  };
  for (const auto& c : cases) {
    const auto plan = plan_cleanup(list, kNow, 1, c.excluded, c.running);
    EXPECT_EQ(names(plan), c.expected) << c.name;
    EXPECT_EQ(plan.active_excluded, c.active_excluded) << c.name;
  }
}

TEST(CleanupPlan, EmptyListAndJsonShape) {
  EXPECT_EQ(cleanup_plan_json(plan_cleanup({}, kNow, 1, {}, std::nullopt)),
            R"({"candidates":[],"total_bytes":0,"active_excluded":false,"untraded_count":0,)"
            R"("superseded_count":0,"untraded_bytes":0,"superseded_bytes":0})");
  // Size 101 is 100 plus one character; the saved time is kNow minus two days, 1749827200000.
  const auto plan = plan_cleanup({summary("a", kNow - 2 * kDay)}, kNow, 1, {}, std::nullopt);
  EXPECT_EQ(cleanup_plan_json(plan),
            R"({"candidates":[{"file_path":"/w/checkpoints/a.json","file_name":"a.json",)"
            R"("size":101,"saved_wall_msc":1749827200000,"kind":"untraded"}],"total_bytes":101,)"
            R"("active_excluded":false,"untraded_count":1,"superseded_count":0,)"
            R"("untraded_bytes":101,"superseded_bytes":0})");
}

}  // namespace
}  // namespace velmora::checkpoints
