// `get_bars` through the real dispatcher over archives written by the archive writer, with the
// clock of a running engine: pages that join without a repeat or a hole, the replay clock as a
// hard limit, the load register, the archive choice and every failure text.
#include "chart/bar_history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chart_test_fixture.hpp"

namespace velmora::chart::testing {
namespace {

class GetBars : public ChartCommandsTest {
 protected:
  void SetUp() override {
    ChartCommandsTest::SetUp();
    archive_ = write_archive("sim_ticks_EURUSD.zelk", history_ticks(45));
  }

  // A chart session on `archive_` whose engine runs with its clock at kT0.
  void chart_session() {
    start_engine(SessionMode::Chart);
    publish_chart_session(archive_);
  }

  Answer bars(json args) { return call("get_bars", std::move(args)); }
  std::vector<archive::BarPoint> page(json args) {
    const Answer a = bars(std::move(args));
    EXPECT_TRUE(a.ok) << a.body;
    return a.ok ? parse_bars(a.body) : std::vector<archive::BarPoint>{};
  }

  std::filesystem::path archive_;
};

// The chart pages back from the newest bar with `beforeMsc` = the oldest bar it shows. Joined,
// the pages are exactly the bars built from every tick up to the clock: no bar twice, none
// missing at a join, the newest one the bar still forming at the clock.
TEST_F(GetBars, PagesJoinWithoutARepeatOrAHoleAndStopAtTheReplayClock) {
  chart_session();
  const struct {
    std::string timeframe;
    std::uint64_t limit;
  } cases[] = {{"M1", 700}, {"M10", 1'000}, {"M45", 97}, {"H1", 100},
               {"H4", 7},   {"D1", 8},      {"W1", 2},   {"S30", 1'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeframe);
    const auto expected = reference_bars(archive_, c.timeframe, kT0);
    ASSERT_GT(expected.size(), 2 * c.limit);
    std::vector<archive::BarPoint> joined =
        page({{"timeframe", c.timeframe}, {"toMsc", kT0 + 30 * kDayMs}, {"limit", c.limit}});
    ASSERT_FALSE(joined.empty());
    EXPECT_LE(joined.back().t_msc, kT0);
    for (int pages = 0; pages < 200; ++pages) {
      auto older = page({{"timeframe", c.timeframe},
                         {"toMsc", kT0},
                         {"beforeMsc", joined.front().t_msc},
                         {"limit", c.limit}});
      if (older.empty()) break;
      EXPECT_LT(older.back().t_msc, joined.front().t_msc);
      EXPECT_LE(older.size(), c.limit);
      joined.insert(joined.begin(), older.begin(), older.end());
    }
    EXPECT_EQ(joined, expected);
  }
}

TEST_F(GetBars, WindowsThatEndBefore1970AreEmptyAndLimitZeroIsTheDefault) {
  chart_session();
  const struct {
    json args;
    std::string body;
  } empty_cases[] = {
      {{{"timeframe", "M1"}, {"toMsc", -1}}, "[]"},
      {{{"timeframe", "M1"}, {"toMsc", kT0}, {"beforeMsc", 0u}}, "[]"},
      {{{"timeframe", "M1"}, {"toMsc", kT0}, {"beforeMsc", INT64_MIN}}, "[]"},
  };
  for (const auto& c : empty_cases) EXPECT_EQ(bars(c.args).body, c.body) << c.args;

  const auto expected = reference_bars(archive_, "M1", kT0);
  ASSERT_GT(expected.size(), archive::kDefaultBarLimit);
  for (const json& limit : {json(nullptr), json(0u)}) {
    const auto got = page({{"timeframe", "M1"}, {"toMsc", kT0}, {"limit", limit}});
    ASSERT_EQ(got.size(), archive::kDefaultBarLimit) << limit;
    EXPECT_EQ(got.back(), expected.back());
  }
  // The keys of each bar, in this order.
  const Answer one = bars({{"timeframe", "D1"}, {"toMsc", kT0}, {"limit", 1}});
  const auto d1 = reference_bars(archive_, "D1", kT0).back();
  EXPECT_EQ(one.body, fmt::format(R"([{{"t_msc":{},"o":{},"h":{},"l":{},"c":{},"gap":false}}])",
                                  d1.t_msc, d1.o, d1.h, d1.l, d1.c));
}

// One call may not ask for millions of bars: a larger limit is cut to the chart's 50,000, the
// newest ones.
TEST_F(GetBars, ALimitAboveTheChartsCapIsCutToFiftyThousand) {
  const auto dense = write_archive("sim_ticks_DENSE.zelk", dense_ticks());
  start_engine(SessionMode::Chart);
  publish_chart_session(dense);
  const auto expected = reference_bars(dense, "S1", kT0);
  ASSERT_GT(expected.size(), kMaxBarsPerLoad);
  for (const json& limit : {json(UINT64_MAX), json(50'001)}) {
    const auto got = page({{"timeframe", "S1"}, {"toMsc", kT0}, {"limit", limit}});
    ASSERT_EQ(got.size(), kMaxBarsPerLoad) << limit;
    EXPECT_EQ(got.front(), expected[expected.size() - kMaxBarsPerLoad]);
    EXPECT_EQ(got.back(), expected.back());
  }
}

TEST_F(GetBars, ArgumentsAreReadInOrderAndEachBadOneNamesItsKey) {
  chart_session();
  const struct {
    json args;
    std::string failure;
  } cases[] = {
      {json::object(), "command get_bars missing required key timeframe"},
      {{{"timeframe", "M1"}}, "command get_bars missing required key toMsc"},
      {{{"timeframe", 1}, {"toMsc", 1.5}}, "invalid args `timeframe` for command `get_bars`"},
      {{{"timeframe", "M1"}, {"toMsc", 1.5}}, "invalid args `toMsc` for command `get_bars`"},
      {{{"timeframe", "M1"}, {"toMsc", kT0}, {"beforeMsc", "1"}},
       "invalid args `beforeMsc` for command `get_bars`"},
      {{{"timeframe", "M1"}, {"toMsc", kT0}, {"limit", -1}},
       "invalid args `limit` for command `get_bars`"},
      {{{"timeframe", "M1"}, {"toMsc", kT0}, {"loadStream", 2.5}},
       "invalid args `loadStream` for command `get_bars`"},
      {{{"timeframe", "M1"}, {"toMsc", kT0}, {"loadStream", 1}, {"loadToken", true}},
       "invalid args `loadToken` for command `get_bars`"},
      {{{"timeframe", "M7"}, {"toMsc", kT0}}, "unknown timeframe M7"},
  };
  for (const auto& c : cases) {
    const Answer a = bars(c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.body.substr(0, c.failure.size()), c.failure) << a.body;
  }
  // A call refused while its arguments were read moved nothing.
  EXPECT_FALSE(
      bars({{"timeframe", "M1"}, {"toMsc", kT0}, {"loadStream", 99}, {"loadToken", -1}}).ok);
  EXPECT_NE(bar_load_register().stream, 99u);
}

// The register holds the newest stream and its highest token. A load behind it answers
// "get_bars superseded" (at its first day); a load without a stream and token never is, and
// leaves the register alone.
TEST_F(GetBars, TheLoadRegisterSupersedesOlderLoadsOfAStreamAndEveryLoadOfAnOldStream) {
  chart_session();
  const std::uint64_t a = 0xA000 + static_cast<std::uint64_t>(common::now_utc_ms() % 1000);
  const std::uint64_t b = a + 1;
  const auto load = [&](std::optional<std::uint64_t> stream, std::optional<std::uint64_t> token) {
    json args{{"timeframe", "H1"}, {"toMsc", kT0}, {"limit", 10}};
    if (stream) args["loadStream"] = *stream;
    if (token) args["loadToken"] = *token;
    return bars(args);
  };
  const struct {
    std::optional<std::uint64_t> stream, token;
    bool runs;
    BarLoadRegister after;
  } steps[] = {
      {a, 7, true, {a, 7}},
      {a, 5, false, {a, 7}},            // an older load of the stream
      {a, 7, true, {a, 7}},             // the newest load itself
      {std::nullopt, 3, true, {a, 7}},  // without both keys the register is not involved
      {a, std::nullopt, true, {a, 7}},
      {b, 1, true, {b, 1}},  // a new stream replaces the old one, even with a lower token
      {a, 8, true, {a, 8}},  // and the old one comes back the same way
      {b, 9, true, {b, 9}},
      {a, 3, true, {a, 3}},
      {a, 2, false, {a, 3}},
  };
  for (const auto& s : steps) {
    const Answer got = load(s.stream, s.token);
    EXPECT_EQ(got.ok, s.runs) << got.body;
    if (!s.runs) {
      EXPECT_EQ(got.body, "get_bars superseded");
    }
    EXPECT_EQ(bar_load_register(), s.after);
  }
  EXPECT_TRUE(is_bar_load_superseded(b, 100));
  EXPECT_TRUE(is_bar_load_superseded(a, 2));
  EXPECT_FALSE(is_bar_load_superseded(a, 3));
  EXPECT_FALSE(is_bar_load_superseded(a, 4));
}

// An engine whose state queries the test answers by hand.
class HandServedEngine : public engine::EngineHandles {
 public:
  HandServedEngine() {
    auto [tx, rx] = common::make_channel<engine::StateQueryReply>(16);
    queries_ = std::move(tx);
    pending = std::move(rx);
  }
  void signal_stop() override {}
  engine::SessionMode session_mode() const override { return engine::SessionMode::Chart; }
  std::expected<void, std::string> store_drag_candidate(
      std::optional<engine::DragCandidate>) override {
    return {};
  }
  common::Sender<engine::StateQueryReply> state_query_sender() const override { return queries_; }

  common::Receiver<engine::StateQueryReply> pending;

 private:
  common::Sender<engine::StateQueryReply> queries_;
};

// A load that a newer one overtook while it waited for the clock stops without building bars,
// and the newer one is not held up by it.
TEST_F(GetBars, ALoadOvertakenWhileItWaitsStopsAndTheNewerOneIsNotHeldUp) {
  const auto engine = std::make_shared<HandServedEngine>();
  engine::install_engine_handles(engine);
  publish_chart_session(archive_);
  const std::uint64_t stream = 0xB000 + static_cast<std::uint64_t>(common::now_utc_ms() % 1000);
  const auto start = [&](std::uint64_t token, AnswerSlot& slot) {
    shell::CommandInvocation c{"chart", "get_bars",
                               shell::Payload(json{{"timeframe", "H1"},
                                                   {"toMsc", kT0},
                                                   {"limit", 24},
                                                   {"loadStream", stream},
                                                   {"loadToken", token}}),
                               host::Reply::with_sink("get_bars", slot.sink())};
    ASSERT_TRUE(dispatcher_.invoke(c));
  };
  const auto frame_at_clock = [] {
    engine::EngineFrame frame;
    frame.sim_time_msc = kT0;
    return std::optional<engine::EngineFrame>(std::move(frame));
  };

  AnswerSlot older, newer;
  start(1, older);
  auto older_query = engine->pending.blocking_receive();
  ASSERT_TRUE(older_query);
  start(2, newer);
  auto newer_query = engine->pending.blocking_receive();
  ASSERT_TRUE(newer_query);
  newer_query->send(frame_at_clock());
  const Answer latest = newer.wait();
  ASSERT_TRUE(latest.ok) << latest.body;
  const auto expected = reference_bars(archive_, "H1", kT0);
  EXPECT_EQ(parse_bars(latest.body),
            std::vector<archive::BarPoint>(expected.end() - 24, expected.end()));

  older_query->send(frame_at_clock());
  EXPECT_EQ(older.wait().body, "get_bars superseded");
  EXPECT_EQ(bar_load_register(), (BarLoadRegister{stream, 2}));
}

TEST_F(GetBars, TheArchiveIsTheChartSessionsElseTheActiveSymbolsInTheWorkspace) {
  const json args{{"timeframe", "D1"}, {"toMsc", kT0}};
  EXPECT_EQ(bars(args).body, "no active session archive");
  shell::current_session_id().store(12);
  shell::set_active_session_symbol("");
  EXPECT_EQ(bars(args).body, "no active session archive");
  shell::set_active_session_symbol("GBPUSD");
  EXPECT_EQ(bars(args).body, "no archive found");
  // A folder of the archive's name is no archive.
  std::filesystem::create_directories(workspace_ / "sim_ticks_GBPUSD.zelk");
  EXPECT_EQ(bars(args).body, "no archive found");

  // The symbol's archive in the workspace, found without a chart session.
  shell::set_active_session_symbol("EURUSD");
  EXPECT_EQ(bars(args).body, "no active engine; clock unavailable");
  start_engine(SessionMode::Mt5);
  EXPECT_EQ(parse_bars(bars(args).body), reference_bars(archive_, "D1", kT0));

  // The chart session's archive wins over the symbol's.
  const auto other = write_archive("elsewhere.zelk", dense_ticks());
  shell::set_chart_session_archive(other);
  EXPECT_EQ(parse_bars(bars(args).body), reference_bars(other, "D1", kT0));

  const auto broken = workspace_ / "broken.zelk";
  ASSERT_TRUE(aw::write_file(broken, std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}));
  shell::set_chart_session_archive(broken);
  const Answer a = bars(args);
  EXPECT_EQ(a.body.rfind("cannot open archive: ", 0), 0u) << a.body;
}

// An engine that never serves its state queries: the load gives up instead of holding its
// worker for ever.
TEST_F(GetBars, AnEngineThatDoesNotAnswerLeavesTheClockUnavailable) {
  publish_chart_session(archive_);
  BarHistoryServices services = default_bar_history_services();
  services.clock_wait = std::chrono::milliseconds(50);
  shell::Dispatcher d([](std::function<void()> task) { common::spawn_blocking(task); });
  register_chart_commands(d, host_, services);
  const json args{{"timeframe", "D1"}, {"toMsc", kT0}};

  engine::EngineParts& idle = install_idle_engine(SessionMode::Chart);
  EXPECT_EQ(call(d, "get_bars", args).body, "engine clock unavailable");
  // Its query queue full (16 slots) or closed: the same at once.
  std::vector<common::OneshotReceiver<std::optional<engine::EngineFrame>>> waiting;
  auto queries = idle.handle->state_query_sender();
  for (;;) {
    auto [reply, answer] = common::make_oneshot<std::optional<engine::EngineFrame>>();
    if (!queries.try_send(std::move(reply))) break;
    waiting.push_back(std::move(answer));
  }
  EXPECT_EQ(call(d, "get_bars", args).body, "engine clock unavailable");
  idle.state.state_queries.close();
  EXPECT_EQ(call(d, "get_bars", args).body, "engine clock unavailable");
}

}  // namespace
}  // namespace velmora::chart::testing
