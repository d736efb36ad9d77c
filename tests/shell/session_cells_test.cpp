/*
 * Checks the process-wide session cells: how the symbol and session id are read, how
 * end_session_state tears down one engine generation exactly once, how chart archives match by
 * path and generation, and what a poisoned symbol lock does. Each fixture test first ends whatever
 * session an earlier test left.
 */
#include "shell/session_cells.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/engine_cell.hpp"
#include "link/link_cells.hpp"

namespace velmora::shell {
namespace {

class CountingEngine : public engine::EngineHandles {
 public:
  void signal_stop() override { ++stops; }
  engine::SessionMode session_mode() const override { return engine::SessionMode::Chart; }
  std::expected<void, std::string> store_drag_candidate(
      std::optional<engine::DragCandidate>) override {
    return {};
  }
  // Atomic because the racing teardowns run on several threads.
  std::atomic<int> stops{0};
};

// Each test starts from an ended session; the cells are process-wide.
class SessionCells : public ::testing::Test {
 protected:
  void SetUp() override {
    end_session_state(engine::engine_generation());
    // Cleared too because active_session_id falls back to the terminal's id when no id is stored.
    link::latest_terminal_state().store(std::nullopt);
  }
};

TEST_F(SessionCells, SymbolIsHiddenWhileNoSessionIdIsKnown) {
  set_active_session_symbol("EURUSD");
  // No id is known yet, so the read yields no symbol even though one was set.
  EXPECT_EQ(active_session_symbol().value(), std::nullopt);

  protocol::SimWireState state;
  state.session_id = 77;
  link::latest_terminal_state().store(state);  // learnt from the terminal
  EXPECT_EQ(active_session_id(), 77u);
  EXPECT_EQ(active_session_symbol().value(), "EURUSD");

  current_session_id().store(5);  // the learnt id wins over the terminal's
  EXPECT_EQ(active_session_id(), 5u);
}

TEST_F(SessionCells, EndSessionStateActsOnceAndClearsInOrder) {
  auto engine = std::make_shared<CountingEngine>();
  const std::uint64_t gen = engine::install_engine_handles(engine);
  current_session_id().store(9);
  set_active_session_symbol("XAUUSD");
  set_chart_session_active(true);
  set_chart_session_archive(std::filesystem::path("/ws/sim_ticks_XAUUSD.zelk"));
  link::deals_snapshot_revision().store(41);
  protocol::SimWireState state;
  state.session_id = 9;
  link::latest_terminal_state().store(state);

  // Returns true as the call that acts: the engine is stopped once and the generation goes from
  // gen to gen + 1, so gen is stale from here on.
  EXPECT_TRUE(end_session_state(gen));
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_EQ(engine::clone_engine_handles(), nullptr);
  EXPECT_EQ(engine::engine_generation(), gen + 1);
  EXPECT_EQ(active_session_id(), 0u);
  EXPECT_FALSE(chart_session_active());
  EXPECT_EQ(chart_session_archive(), std::nullopt);
  EXPECT_EQ(link::deals_snapshot_revision().load(), 0u);
  EXPECT_EQ(link::latest_terminal_state().load().value(), std::nullopt);
  current_session_id().store(1);
  EXPECT_EQ(active_session_symbol().value(), std::nullopt);  // the symbol was cleared too

  // gen no longer matches, so the stored id 1 is left in place.
  EXPECT_FALSE(end_session_state(gen));  // the second call changes nothing
  EXPECT_EQ(engine::engine_generation(), gen + 1);
  EXPECT_EQ(current_session_id().load(), 1u);
}

TEST_F(SessionCells, RacingTeardownsNeverEndANewerSession) {
  // Fifty rounds give the four racing threads many interleavings; exactly one end_session_state
  // per generation may act.
  for (int round = 0; round < 50; ++round) {
    const std::uint64_t gen = engine::install_engine_handles(std::make_shared<CountingEngine>());
    std::atomic<int> acted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] { acted += end_session_state(gen) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(acted.load(), 1);
    // A newer session started after the teardown is left alone by a late one.
    auto newer = std::make_shared<CountingEngine>();
    const std::uint64_t newer_gen = engine::install_engine_handles(newer);
    EXPECT_FALSE(end_session_state(gen));
    EXPECT_EQ(engine::clone_engine_handles(), newer);
    // Ending the newer generation leaves the next round, and the next test, starting from an ended
    // session.
    EXPECT_TRUE(end_session_state(newer_gen));
  }
}

TEST_F(SessionCells, ActiveChartArchiveFollowsTheGeneration) {
  const std::uint64_t gen = engine::install_engine_handles(std::make_shared<CountingEngine>());
  set_chart_session_archive(std::filesystem::path("/ws//data/./sim_ticks_EURUSD.zelk"));
  // Separators, doubled slashes and dot parts are ignored in the match; letter case is not.
  EXPECT_TRUE(is_active_chart_archive("\\ws\\data\\sim_ticks_EURUSD.zelk", gen));
  EXPECT_FALSE(is_active_chart_archive("/ws/data/sim_ticks_eurusd.zelk", gen));
  engine::install_engine_handles(std::make_shared<CountingEngine>());  // a new engine
  // The same archive no longer matches because gen is older than the engine just installed.
  EXPECT_FALSE(is_active_chart_archive("/ws/data/sim_ticks_EURUSD.zelk", gen));
}

TEST(SamePath, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b", "\\a\\b", true}, {"a//b", "a/b", true},  {"a/./b", "a/b", true},
      {"a/b/", "a/b", true},    {"/a/b", "a/b", false}, {"a/B", "a/b", false},
      {"a/../b", "b", false},   {"./a", "a", true},
  };
  // A leading slash and letter case matter, .. is compared as a plain part rather than resolved,
  // and a trailing separator is ignored.
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// EXPECT_EXIT runs the body in a child process, which reports its checks through its exit code.
TEST(SessionCellsPoisoned, WritersDropAndTheSymbolReadFails) {
  // Poisoning lasts for the process, so it happens in a child process of its own.
  EXPECT_EXIT(
      {
        current_session_id().store(3);
        set_active_session_symbol("GBPUSD");
        try {
          // The guard is still held while the exception unwinds the block, which leaves the cell
          // poisoned.
          auto g = detail::symbol_cell().lock();
          throw std::runtime_error("task failed inside");
        } catch (const std::runtime_error&) {
        }
        set_active_session_symbol("USDJPY");  // dropped
        const auto symbol = active_session_symbol();
        bool ok =
            !symbol.has_value() && symbol.error() == "poisoned lock: another task failed inside";
        current_session_id().store(0);
        ok = ok && active_session_symbol().value() == std::nullopt;  // no session: no read at all
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::shell
