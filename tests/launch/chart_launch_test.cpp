// The chart-mode launch: its three phases, the session's cells and numeric id, the engine with
// its prefetch and warm-up threads, and what it does when the engine cannot run.
#include "launch/chart_launch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive/bar_loader.hpp"
#include "checkpoints/checkpoint_files.hpp"
#include "launch/session_start.hpp"
#include "launch_fixture.hpp"

namespace velmora::launch {
namespace {

using testing::kDay;
using testing::kDayStart;
using testing::Outcome;
using testing::RunningLaunch;
using Json = nlohmann::json;

// launch() starts a chart session through RunningLaunch and waits for its answer, either the
// status text or the error text.
class ChartLaunch : public testing::LaunchTest {
 protected:
  Outcome launch(const LaunchArguments& args, std::shared_ptr<const LaunchServices> s) {
    RunningLaunch running(launch_chart_session(args, std::move(s)));
    return running.answer();
  }
  Outcome launch() { return launch(arguments(), services()); }
  // end_session() takes the engine handle, then clears chart_active under the cells' lock, so that
  // the next launch in the same test is not refused as already active.
  void end_session() {
    engine::take_engine_handle();
    std::lock_guard lock(cells_->mutex);
    cells_->chart_active = false;
  }
};

TEST_F(ChartLaunch, AnnouncesThreePhasesPublishesTheSessionAndStartsAChartEngine) {
  // A cancel issued while the chart launch runs changes nothing, and stays set.
  auto s = services([](LaunchServices& x) {
    // The original emit is captured by value before it is replaced, so the wrapper forwards to it
    // instead of calling itself. Each progress event raises the cancel flag first.
    x.emit = [inner = x.emit](std::string_view name, std::string payload) {
      if (name == kLaunchProgressEvent) launch_cancel_requested().store(true);
      inner(name, std::move(payload));
    };
  });
  const Outcome answer = launch(arguments(), s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Session active (id=" + std::to_string(link::current_session_id().load()) +
                         ", status=0)");
  // The flag is still raised after the launch, so the launch neither cleared it nor stopped
  // because of it.
  EXPECT_TRUE(launch_cancel_requested().load());

  const auto events = recorder_->events(kLaunchProgressEvent);
  ASSERT_EQ(events.size(), 3u);
  const char* phases[] = {"validating_archive", "opening_chart", "starting_engine"};
  const char* details[] = {"Validating launch archive", "Opening chart session",
                           "Starting chart simulation engine"};
  const Json first = Json::parse(events[0].payload);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json p = Json::parse(events[i].payload);
    EXPECT_EQ(p["target"], "chart");
    EXPECT_EQ(p["phase"], phases[i]);
    EXPECT_EQ(p["detail"], details[i]);
    // All three events carry the first event's request id, and request_id_text is that same number
    // in decimal.
    EXPECT_EQ(p["request_id"], first["request_id"]);
    EXPECT_EQ(p["request_id_text"], std::to_string(first["request_id"].get<std::uint64_t>()));
  }
  EXPECT_TRUE(recorder_->traces().empty());
  EXPECT_EQ(recorder_->notes(), std::vector<std::string>{"hide controller"});
  {
    std::lock_guard lock(cells_->mutex);
    EXPECT_EQ(cells_->symbol, "EURUSD");
    EXPECT_EQ(cells_->chart_archive, workspace_ / "sim_ticks_EURUSD.zelk");
    EXPECT_TRUE(cells_->chart_active);
    EXPECT_FALSE(cells_->helmdeck_hidden);
  }
  // The running engine is in chart mode and carries the same numeric id as the published session.
  const auto engine = engine::clone_engine_handles();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->session_mode(), engine::SessionMode::Chart);
  EXPECT_EQ(engine->engine_session_id(), link::current_session_id().load());
  ASSERT_TRUE(recorder_->wait_for_event("sim://domain-update"));
  const Json frame = Json::parse(recorder_->events("sim://domain-update").front().payload);
  EXPECT_EQ(frame["session_id"], link::current_session_id().load());
  EXPECT_EQ(frame["symbol"], "EURUSD");
  EXPECT_EQ(frame["bid"], 1.10040);  // the tick of 12:00:00 (i = 1440)
}

TEST_F(ChartLaunch, RefusesARunningSessionAndBadArgumentsWithoutAnnouncingAnything) {
  ASSERT_TRUE(launch());
  const std::size_t announced = recorder_->events(kLaunchProgressEvent).size();
  EXPECT_EQ(launch().error(),
            "A Chart simulation session is already active. End the current session before "
            "launching another.");
  // The first session is ended before the argument checks.
  end_session();
  auto args = arguments();
  args.challenge_id = "unknown";
  EXPECT_EQ(launch(args, services()).error(), "Unknown challenge rule set.");
  args = arguments();
  args.preload_days = -1;
  EXPECT_EQ(launch(args, services()).error(),
            "Session launch blocked: Lookback must be 0 days or more.");
  // None of the three refused launches announced a phase, and none left the in-progress flag set.
  EXPECT_EQ(recorder_->events(kLaunchProgressEvent).size(), announced);
  EXPECT_FALSE(launch_in_progress().load());
}

TEST_F(ChartLaunch, SessionIdsRiseAcrossLaunchesInOneMillisecondAndWhenTheClockStepsBack) {
  // The id counter is reset so that the first id equals the wall clock.
  last_engine_session_id().store(0);
  std::int64_t now = 1'700'000'000'000;
  // at() sets the test's clock and returns services whose wall_ms reads `now` by reference.
  const auto at = [&](std::int64_t ms) {
    now = ms;
    return services([&now](LaunchServices& x) { x.wall_ms = [&now] { return now; }; });
  };
  ASSERT_TRUE(launch(arguments(), at(1'700'000'000'000)));
  EXPECT_EQ(link::current_session_id().load(), 1'700'000'000'000u);
  end_session();
  // In the same millisecond, the id is the last one plus 1: 1,700,000,000,001.
  ASSERT_TRUE(launch(arguments(), at(1'700'000'000'000)));
  EXPECT_EQ(link::current_session_id().load(), 1'700'000'000'001u);
  end_session();
  // The clock steps back 1,000,000 ms, yet the id still rises to the last one plus 1 and does not
  // follow the clock.
  const Outcome third = launch(arguments(), at(1'699'999'000'000));
  EXPECT_EQ(third, Outcome("Session active (id=1700000000002, status=0)"));
}

TEST_F(ChartLaunch, PrefetchesFromTheStartDayAndWarmsTheBarCacheBeforeIt) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> prefetched;
  std::mutex mutex;
  auto args = arguments();
  args.start_date = "2024-01-11 09:00";
  args.end_date = "2024-01-20";
  args.preload_days = 900;  // the warm-up, not the prefetch, covers the days before the start
  const Outcome answer = launch(args, services([&](LaunchServices& x) {
                                  // This spy records each prefetch range under a lock and then
                                  // hands the start to the real prefetch.
                                  x.spawn_prefetch = [&](engine::PrefetchStart start) {
                                    {
                                      std::lock_guard lock(mutex);
                                      prefetched.emplace_back(start.first_day, start.last_day);
                                    }
                                    return engine::spawn_tick_prefetch(std::move(start));
                                  };
                                }));
  ASSERT_TRUE(answer) << answer.error();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(prefetched.size(), 1u);
    // The window runs from 2024-01-11 to 2024-01-20, ten days, so kDay + 2 to kDay + 11 puts the
    // start day at kDay + 2.
    EXPECT_EQ(prefetched[0], (std::pair<std::uint32_t, std::uint32_t>{kDay + 2, kDay + 11}));
  }
  // The two days before the start day end up in the cache.
  EXPECT_TRUE(testing::eventually([] {
    return archive::day_bar_cache().contains(kDay) && archive::day_bar_cache().contains(kDay + 1);
  }));
  EXPECT_FALSE(archive::day_bar_cache().contains(kDay + 2));
}

TEST_F(ChartLaunch, AnEngineThatCannotRunFailsTheLaunchAndClearsTheSession) {
  const struct {
    std::function<void(LaunchServices&)> change;
    std::string_view text;
  } cases[] = {
      {[](LaunchServices& x) {
         // Empty engine handles stand for an engine that did not start.
         x.start_engine = [](engine::EngineStart, engine::EngineServices) {
           return std::shared_ptr<engine::EngineHandles>();
         };
       },
       kEngineNotRegistered},
      {[](LaunchServices& x) { x.spawn_prefetch = [](engine::PrefetchStart) { return false; }; },
       kPrefetchRefused},
  };
  // After each failure there is no engine, the session id is back to 0 and the symbol, archive and
  // active flag are cleared.
  for (const auto& c : cases) {
    EXPECT_EQ(launch(arguments(), services(c.change)).error(), c.text);
    EXPECT_FALSE(engine::clone_engine_handles());
    EXPECT_EQ(link::current_session_id().load(), 0u);
    std::lock_guard lock(cells_->mutex);
    EXPECT_FALSE(cells_->chart_active);
    EXPECT_FALSE(cells_->symbol);
    EXPECT_FALSE(cells_->chart_archive);
  }
  EXPECT_FALSE(launch_in_progress().load());
}

TEST_F(ChartLaunch, AChallengeStartsTheEngineWithTheRuleSetsAccount) {
  auto args = arguments();
  args.start_date = "2024-01-08";
  args.end_date = "2024-01-19";
  args.challenge_id = "ftmo_style_2step_100k";
  // This balance is overridden: the first frame shows the rule set's 100,000.
  args.starting_balance = 5'000;
  ASSERT_TRUE(launch(args, services()));
  ASSERT_TRUE(recorder_->wait_for_event("sim://domain-update"));
  const Json frame = Json::parse(recorder_->events("sim://domain-update").front().payload);
  EXPECT_EQ(frame["account"]["balance"], 100'000.0);
  // The engine carries the rule set's challenge: the frames of the running replay show it.
  ASSERT_TRUE(testing::play_running_engine());
  EXPECT_TRUE(recorder_->wait_for_payload("sim://domain-update", "\"rule_set_name\""));
}

TEST_F(ChartLaunch, ResumesACheckpointFromItsClockAndItsDay) {
  // Saved at 12:00 on the second archive day of a session that started on the first.
  const std::int64_t saved_at = kDayStart + testing::kDayMs + 12 * 3'600'000;
  domain::StateFrame saved;
  saved.timeline_id = 1;
  saved.sim_time_msc = saved_at;
  saved.session_start_msc = kDayStart + 12 * 3'600'000;
  saved.bid = 1.1;
  saved.ask = 1.1002;
  saved.speed_multiplier = 1;
  saved.account = domain::VirtualAccount{12'345, 12'400, 12'400, 0, 12'400, 50, 0, 55, 0, 0};
  saved.persistent_session_id = "resumed_chart_1";
  saved.symbol = "EURUSD";
  saved.digits = 5;
  saved.pip_size = 0.0001;
  saved.schema_version = domain::kStateFrameSchemaVersion;
  bool written = false;
  // The checkpoint is written under the name "run1" into the workspace folder that the last
  // argument returns. The callback must report one result without an error.
  checkpoints::write_checkpoint_file(
      {saved,
       {"run1"},
       [&](std::vector<checkpoints::CheckpointWriteResult> results) {
         written = results.size() == 1 && !results[0].error;
       }},
      [dir = workspace_] { return std::expected<std::string, std::string>(dir.string()); });
  ASSERT_TRUE(written);

  std::vector<std::uint32_t> first_days;
  std::mutex mutex;
  auto args = arguments();
  args.resume_checkpoint = "run1";
  const Outcome answer = launch(args, services([&](LaunchServices& x) {
                                  x.spawn_prefetch = [&](engine::PrefetchStart start) {
                                    {
                                      std::lock_guard lock(mutex);
                                      first_days.push_back(start.first_day);
                                    }
                                    return engine::spawn_tick_prefetch(std::move(start));
                                  };
                                }));
  ASSERT_TRUE(answer) << answer.error();
  {
    std::lock_guard lock(mutex);
    // The prefetch starts from the checkpoint's day, kDay + 1, and not from the day the session
    // began.
    EXPECT_EQ(first_days, (std::vector<std::uint32_t>{kDay + 1}));
  }

  ASSERT_TRUE(recorder_->wait_for_event("sim://domain-update"));
  const Json first = Json::parse(recorder_->events("sim://domain-update").front().payload);
  // The first frame carries the saved session id, clock and account, not fresh ones.
  EXPECT_EQ(first["persistent_session_id"], "resumed_chart_1");
  EXPECT_EQ(first["sim_time_msc"], saved_at);
  EXPECT_EQ(first["account"]["initial_balance"], 12'345.0);
  EXPECT_EQ(first["account"]["leverage"], 50);

  // Played on, the clock goes on from the checkpoint's and never goes back before it.
  ASSERT_TRUE(testing::play_running_engine());
  // moved_on() is true once any frame has a clock past the checkpoint's.
  const auto moved_on = [&] {
    for (const auto& e : recorder_->events("sim://domain-update")) {
      if (Json::parse(e.payload)["sim_time_msc"].get<std::int64_t>() > saved_at) return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::eventually(moved_on));
  // No frame, including the first, shows a clock earlier than the saved one.
  for (const auto& e : recorder_->events("sim://domain-update")) {
    EXPECT_GE(Json::parse(e.payload)["sim_time_msc"].get<std::int64_t>(), saved_at);
  }
}

}  // namespace
}  // namespace velmora::launch
