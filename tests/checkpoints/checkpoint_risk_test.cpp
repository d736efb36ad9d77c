/*
 * Checks the get_checkpoint_risk command against saved checkpoint files. It covers the confidence
 * band and whether a Monte Carlo projection is given, by closed-deal count. It also covers a
 * deterministic seed taken from the session id or else the file stem, and the refusal text for
 * missing, damaged or oversized files. RiskView registers the commands with only the workspace
 * service, and calls the command by file name inside a CheckpointWorkspace.
 */
#include "checkpoints/checkpoint_risk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_dir.hpp"
#include "common/files.hpp"
#include "saved_checkpoints.hpp"
#include "shell/call_command.hpp"
#include "shell/checkpoint_commands.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;
using velmora::testing::CheckpointWorkspace;
using velmora::testing::session_frame;
using Json = nlohmann::json;

class RiskView : public ::testing::Test {
 protected:
  RiskView() {
    // Only the workspace function is supplied; the remaining four services are left empty.
    shell::register_checkpoint_commands(dispatcher_, {ws_.workspace_fn(), {}, {}, {}, {}});
  }
  velmora::testing::CallResult risk(const std::string& file) {
    return velmora::testing::call_command(dispatcher_, "get_checkpoint_risk",
                                          {{"filePath", ws_.path_of(file).string()}});
  }

  CheckpointWorkspace ws_;
  shell::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }};
};

TEST_F(RiskView, ConfidenceAndProjectionByDealCount) {
  struct Case {
    std::size_t deals;
    std::string confidence;
    bool projection;
  };
  // The bands change at 30 and 100 deals. Below 30 the confidence is insufficient and there is no
  // projection, 30 to 99 is moderate, and 100 and up is high.
  const Case cases[] = {{0, "insufficient", false},
                        {29, "insufficient", false},
                        {30, "moderate", true},
                        {99, "moderate", true},
                        {100, "high", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deals);
    const std::string name = "d" + std::to_string(c.deals);
    ws_.save(session_frame(name, 1, c.deals), name);
    const auto r = risk(name + ".json");
    ASSERT_TRUE(r.ok) << r.body;
    const Json j = Json::parse(r.body);
    EXPECT_EQ(j["closed_deals"], c.deals);
    EXPECT_EQ(j["confidence"], c.confidence);
    EXPECT_EQ(j["monte_carlo"].is_null(), !c.projection);
    EXPECT_EQ(j["min_deals"], 30);
    EXPECT_EQ(j["recommended_deals"], 100);
    EXPECT_EQ(j["sharpe_min_days"], 20);
    EXPECT_EQ(j["algo_version"], 1);
    // With no deals, sharpe is null and is counted over zero days.
    if (c.deals == 0) {
      EXPECT_TRUE(j["sharpe"].is_null());
      EXPECT_EQ(j["sharpe_days"], 0);
    }
  }
}

TEST_F(RiskView, SeedComesFromTheSessionIdElseTheFileStem) {
  // These two values pin fnv1a64 to the standard 64-bit FNV-1a hash.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);

  // Same session id and deals, other file names: the same projection.
  ws_.save(session_frame("s1", 1, 40), "first");
  ws_.save(session_frame("s1", 2, 40), "second");
  const Json first = Json::parse(risk("first.json").body);
  const Json second = Json::parse(risk("second.json").body);
  // The seed depends on the session id and the deals, not on the file name, so both files project
  // identically.
  EXPECT_EQ(first["monte_carlo"], second["monte_carlo"]);
  EXPECT_EQ(first["monte_carlo"]["seed_hex"].get<std::string>(),
            fmt::format("{:016x}", fnv1a64("s1")));
  // Repeated calls answer the same bytes.
  EXPECT_EQ(risk("first.json").body, risk("first.json").body);

  // A blank id: the stem seeds it.
  domain::StateFrame blank = session_frame("   ", 1, 40);
  const fs::path path = ws_.save(blank, "autosave_EURUSD");
  EXPECT_EQ(risk_seed_text(blank, path), "autosave_EURUSD");
  const Json by_stem = Json::parse(risk("autosave_EURUSD.json").body);
  EXPECT_EQ(by_stem["monte_carlo"]["seed_hex"].get<std::string>(),
            fmt::format("{:016x}", fnv1a64("autosave_EURUSD")));
}

TEST_F(RiskView, NoFiguresWithoutAStartBalanceAndRefusalsOfUnusableFiles) {
  domain::StateFrame broke = session_frame("broke", 1, 40);
  // A zero start balance leaves sharpe and the projection null, even with 40 deals.
  broke.account.initial_balance = 0;
  ws_.save(broke, "broke");
  const Json j = Json::parse(risk("broke.json").body);
  EXPECT_TRUE(j["sharpe"].is_null());
  EXPECT_EQ(j["sharpe_days"], 0);
  EXPECT_TRUE(j["monte_carlo"].is_null());

  ws_.save_damaged("damaged");
  ws_.make_huge("huge.json");
  ws_.save_newer("newer");
  EXPECT_EQ(risk("missing.json").body, "Checkpoint not found");
  EXPECT_EQ(risk("damaged.json").body, "Checkpoint file could not be read");
  // The limit is one byte below this file's size, and both counts appear in the refusal.
  EXPECT_EQ(risk("huge.json").body,
            "Checkpoint is too large to read: the file holds 1073741825 bytes; checkpoints of up "
            "to 1073741824 bytes are read");
  // A newer-schema file that still parses is answered, not refused.
  EXPECT_TRUE(risk("newer.json").ok);
}

}  // namespace
}  // namespace velmora::checkpoints
