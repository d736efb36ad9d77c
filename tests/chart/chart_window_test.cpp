// The chart window's life and the chart's pointer-price reports, through the real dispatcher:
// the window created once and brought to the front, its close as the end of a chart session
// (concluded once, whichever way the trader ends it), and every refusal of a report.
#include <gtest/gtest.h>

#include "chart_test_fixture.hpp"

namespace velmora::chart::testing {
namespace {

json intent_json(std::string_view origin, json action) {
  return json{{"origin", origin},
              {"client_request_id", 1u},
              {"target_session_id", 0u},
              {"observed_revision", 0u},
              {"client_timestamp_msc", 1'700'000'000'000},
              {"action", std::move(action)}};
}

using ChartWindow = ChartCommandsTest;

TEST_F(ChartWindow, OpensOnceAndBringsTheOneWindowToTheFront) {
  EXPECT_EQ(call("chart_window_open", {}, "main").body, "false");
  EXPECT_EQ(call("open_chart_window", {}, "main").body, "null");
  const host::WindowPtr chart = host_.get_window("chart");
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->url(), "page:chart/ui/chart.html");
  EXPECT_TRUE(chart->is_visible().value());
  EXPECT_TRUE(chart->is_focused().value());
  EXPECT_EQ(call("chart_window_open", {}, "main").body, "true");

  // Hidden and behind another window: the second open shows and focuses the same window.
  host::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(host_.create_window(main));
  ASSERT_TRUE(chart->hide());
  ASSERT_TRUE(host_.get_window("main")->set_focus());
  EXPECT_EQ(call("open_chart_window", {}, "main").body, "null");
  EXPECT_EQ(host_.get_window("chart"), chart);
  EXPECT_TRUE(chart->is_visible().value());
  EXPECT_TRUE(chart->is_focused().value());
  EXPECT_EQ(host_.labels().size(), 2u);

  // No chart session runs: closing the window ends nothing.
  EXPECT_EQ(call("close_chart_window").body, "null");
  ASSERT_TRUE(host_.settle());
  EXPECT_EQ(call("chart_window_open", {}, "main").body, "false");
  EXPECT_EQ(call("close_chart_window").body, "chart window not found");
  EXPECT_TRUE(window_conclusions().empty());
}

// Two opens at the same moment: one window, and neither call fails because of the other.
TEST_F(ChartWindow, ConcurrentOpensMakeOneWindowAndBothAnswerNull) {
  for (int round = 0; round < 20; ++round) {
    AnswerSlot first, second;
    shell::CommandInvocation a{"main", "open_chart_window", shell::Payload(json::object()),
                               host::Reply::with_sink("open_chart_window", first.sink())};
    shell::CommandInvocation b{"main", "open_chart_window", shell::Payload(json::object()),
                               host::Reply::with_sink("open_chart_window", second.sink())};
    ASSERT_TRUE(dispatcher_.invoke(a));
    ASSERT_TRUE(dispatcher_.invoke(b));
    EXPECT_EQ(first.wait().body, "null");
    EXPECT_EQ(second.wait().body, "null");
    EXPECT_EQ(host_.labels(), std::vector<std::string>{"chart"});
    ASSERT_TRUE(host_.get_window("chart")->destroy());
    ASSERT_TRUE(host_.settle());
  }
}

// Closing the window by its title bar ends the chart session: the cells go at once, the
// conclusion of that session's generation is started once (close request and destruction both
// arrive) and tears the session down.
TEST_F(ChartWindow, ClosingTheWindowConcludesTheChartSessionOnce) {
  const auto archive = write_archive("sim_ticks_EURUSD.zelk", history_ticks(3));
  const std::uint64_t generation = start_engine(SessionMode::Chart);
  publish_chart_session(archive);
  ASSERT_EQ(call("open_chart_window").body, "null");
  ASSERT_TRUE(host_.get_window("chart")->close());
  ASSERT_TRUE(host_.settle());
  EXPECT_FALSE(shell::chart_session_active());
  EXPECT_EQ(shell::chart_session_archive(), std::nullopt);
  const auto started = window_conclusions();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second, generation);

  std::vector<bool> acted;
  auto done = common::block_on(
      launch::conclude_session_task(started[0].first, started[0].second, [&acted](std::uint64_t g) {
        acted.push_back(shell::end_session_state(g));
        return acted.back();
      }));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(acted, std::vector<bool>{true});
  EXPECT_FALSE(engine::engine_is_active());
}

// "End session" concludes the session through the engine and then closes the window. The close
// finds the session over and starts nothing; and a close that raced the teardown, whose
// conclusion carries the old generation, leaves a session started meanwhile alone.
TEST_F(ChartWindow, EndSessionConcludesOnceAndALateSecondConclusionChangesNothing) {
  const auto archive = write_archive("sim_ticks_EURUSD.zelk", history_ticks(3));
  const std::uint64_t generation = start_engine(SessionMode::Chart);
  publish_chart_session(archive);
  const auto handles = engine::clone_engine_handles();
  ASSERT_EQ(call("open_chart_window").body, "null");

  const Answer ended = call("dispatch_engine_action",
                            json{{"intent", intent_json("Chart", "ConcludeSession")}}, "chart");
  ASSERT_TRUE(ended.ok) << ended.body;
  EXPECT_TRUE(json::parse(ended.body)["outcome"].contains("Accepted")) << ended.body;
  EXPECT_FALSE(engine::engine_is_active());
  EXPECT_FALSE(shell::chart_session_active());
  EXPECT_EQ(call("close_chart_window").body, "null");
  ASSERT_TRUE(host_.settle());
  EXPECT_EQ(call("chart_window_open").body, "false");
  EXPECT_TRUE(window_conclusions().empty());

  const std::uint64_t newer = start_engine(SessionMode::Chart);
  publish_chart_session(archive);
  ASSERT_GT(newer, generation);
  std::vector<bool> acted;
  auto done = common::block_on(
      launch::conclude_session_task(handles, generation, [&acted](std::uint64_t g) {
        acted.push_back(shell::end_session_state(g));
        return acted.back();
      }));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(acted, std::vector<bool>{false});
  EXPECT_TRUE(engine::engine_is_active());
  EXPECT_EQ(engine::engine_generation(), newer);
  EXPECT_TRUE(shell::chart_session_active());
  EXPECT_EQ(shell::chart_session_archive(), archive);
}

using PointerReports = ChartCommandsTest;

json report(std::uint64_t session_id, double price, std::uint64_t ticket = 42, bool is_sl = true) {
  return json{{"session_id", session_id},
              {"revision", 9u},
              {"ticket", ticket},
              {"is_sl", is_sl},
              {"price", price}};
}

TEST_F(PointerReports, EachRefusalInItsOrder) {
  const auto send = [this](json r) {
    return call("chart_report_pointer_price", json{{"report", std::move(r)}});
  };
  EXPECT_EQ(send(report(7'000, 1.1)).body, "Engine is in standby");
  install_idle_engine(SessionMode::Mt5);
  EXPECT_EQ(send(report(7'000, 1.1)).body,
            "Chart pointer input rejected while MT5 session is active");
  engine::EngineParts& chart = install_idle_engine(SessionMode::Chart);
  EXPECT_EQ(send(report(6'999, 1.1)).body, "StaleSession");

  for (int i = 0; i < 256; ++i) ASSERT_EQ(send(report(7'000, 1.1 + i * 1e-5)).body, "null");
  EXPECT_EQ(send(report(7'000, 1.2)).body, "no available capacity");
  chart.state.pointer_reports.close();
  EXPECT_EQ(send(report(7'000, 1.2)).body, "channel closed");
}

TEST_F(PointerReports, TheEngineReceivesTheReportAsSentInEitherForm) {
  // Ids past 2^53 travel through a JavaScript number: compared as 64-bit floats they are equal.
  const std::uint64_t id = (std::uint64_t{1} << 53) + 1;
  engine::EngineParts& chart = install_idle_engine(SessionMode::Chart, id);
  const struct {
    json report;
    engine::ChartPointerPriceReport received;
  } cases[] = {
      {report(id, 1.08421, 42, true), {id, 9, 42, true, 1.08421}},
      {report(id - 1, 2.5, 7, false), {id - 1, 9, 7, false, 2.5}},
      {json::array({id, 3u, 11u, false, 1}), {id, 3, 11, false, 1.0}},
      {json{{"price", 1},
            {"is_sl", true},
            {"ticket", 5u},
            {"revision", 0u},
            {"session_id", id},
            {"extra", "ignored"}},
       {id, 0, 5, true, 1.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("chart_report_pointer_price", json{{"report", c.report}}).body, "null")
        << c.report;
    const auto got = chart.state.pointer_reports.try_receive();
    ASSERT_TRUE(got) << c.report;
    EXPECT_EQ(*got, c.received);
  }
}

TEST_F(PointerReports, AnUnreadableReportNamesTheArgumentAndReachesNothing) {
  engine::EngineParts& chart = install_idle_engine(SessionMode::Chart);
  json no_price = report(7'000, 1.1);
  no_price.erase("price");
  json bad_side = report(7'000, 1.1);
  bad_side["is_sl"] = "yes";
  json negative_ticket = report(7'000, 1.1);
  negative_ticket["ticket"] = -1;
  const std::string prefix = "invalid args `report` for command `chart_report_pointer_price`: ";
  const struct {
    json args;
    std::string failure;
  } cases[] = {
      {json::object(), "command chart_report_pointer_price missing required key report"},
      {json{{"report", no_price}}, prefix + "missing field `price`"},
      {json{{"report", bad_side}}, prefix + "invalid type"},
      {json{{"report", negative_ticket}}, prefix + "invalid value"},
      {json{{"report", json::array({7'000u, 1u, 2u, true})}}, prefix + "invalid length 4"},
  };
  for (const auto& c : cases) {
    const Answer a = call("chart_report_pointer_price", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.body.substr(0, c.failure.size()), c.failure) << a.body;
  }
  EXPECT_FALSE(chart.state.pointer_reports.try_receive());
}

}  // namespace
}  // namespace velmora::chart::testing
