/*
 * Tests the trade rows built from a checkpoint's deals, and the get_checkpoint_trades command that
 * pages them. The free functions are checked directly: row order and durations, close-reason
 * codes, report symbol, price digits and the save stamp. TradesPage then calls the command through
 * an inline Dispatcher over a CheckpointWorkspace. It covers the paging limits, the refusals, the
 * expectedStamp check, and a four-entry cache that serves a file again while its path, modified
 * time and size are unchanged.
 */
#include "checkpoints/checkpoint_trades.hpp"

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

// Takes sample_deal as a template and overrides only the ticket and the open and close times, so
// each order or duration case differs only in these.
domain::VirtualDeal deal(std::uint64_t ticket, std::int64_t open, std::int64_t close) {
  domain::VirtualDeal d = velmora::testing::sample_deal(ticket);
  d.ticket = ticket;
  d.open_time_msc = open;
  d.close_time_msc = close;
  return d;
}

TEST(TradeRows, BuildRowsInCloseTimeThenTicketDescendingOrder) {
  domain::StateFrame frame = session_frame("rows");
  domain::VirtualDeal buy = deal(5, 1000, 2000);
  buy.deal_type = domain::VirtualOrderType::Buy;
  buy.profit = 10;
  buy.swap = -1;
  buy.commission = 2;
  buy.close_reason = domain::DealCloseReason::Other;
  domain::VirtualDeal same_ms_higher = deal(9, 1000, 2000);
  same_ms_higher.deal_type = domain::VirtualOrderType::Sell;
  // Closing at its open time gives duration 0.
  domain::VirtualDeal latest = deal(1, 3000, 3000);  // no later than its open: duration 0
  // A close before its open is clamped to duration 0, not a negative duration.
  domain::VirtualDeal backwards = deal(2, 5000, 1500);
  // The full int64 span would overflow a plain subtraction; the row holds INT64_MAX instead.
  domain::VirtualDeal extreme = deal(3, INT64_MIN, INT64_MAX);
  velmora::testing::set_deals(frame, {buy, same_ms_higher, latest, backwards, extreme});

  const auto rows = checkpoint_trade_rows(frame);
  // Close times are INT64_MAX, 3000, 2000, 2000 and 1500. Sorted descending this gives ticket 3,
  // then 1, then the two at 2000 by ticket descending (9 before 5), then 2.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].ticket, 3u);
  EXPECT_EQ(rows[0].duration_ms, INT64_MAX);
  EXPECT_EQ(rows[1].ticket, 1u);
  EXPECT_EQ(rows[1].duration_ms, 0);
  EXPECT_EQ(rows[2].ticket, 9u);
  EXPECT_EQ(rows[2].side, "sell");
  EXPECT_EQ(rows[3].ticket, 5u);
  EXPECT_EQ(rows[3].side, "buy");
  // Net is profit plus swap minus commission: 10 + (-1) - 2 = 7.
  EXPECT_EQ(rows[3].net_pnl, 7);
  EXPECT_EQ(rows[3].close_reason, "OTHER");
  EXPECT_EQ(rows[3].duration_ms, 1000);
  EXPECT_EQ(rows[4].ticket, 2u);
  EXPECT_EQ(rows[4].duration_ms, 0);

  const std::pair<domain::DealCloseReason, std::string_view> codes[] = {
      {domain::DealCloseReason::Manual, "MANUAL"},
      {domain::DealCloseReason::StopLoss, "SL"},
      {domain::DealCloseReason::TakeProfit, "TP"},
      {domain::DealCloseReason::StopOut, "STOP_OUT"},
      {domain::DealCloseReason::Partial, "PARTIAL"},
      {domain::DealCloseReason::ChallengeBreach, "CHALLENGE_BREACH"},
      {domain::DealCloseReason::Other, "OTHER"}};
  for (const auto& [reason, code] : codes) EXPECT_EQ(close_reason_code(reason), code);
}

TEST(TradeRows, SymbolDigitsAndSaveStamp) {
  domain::StateFrame frame = session_frame("sym");
  frame.symbol = "  ";
  domain::VirtualPosition position;
  position.symbol = " ";
  frame.positions = {position};
  velmora::testing::set_deals(frame, {velmora::testing::sample_deal(1, " xauusd ")});
  // The blank frame symbol and blank position symbol are skipped, and the deal's symbol is used,
  // trimmed, with its case kept.
  EXPECT_EQ(report_symbol(frame), "xauusd");
  EXPECT_EQ(checkpoint_price_digits("xauusd"), 3u);
  // Unknown or empty symbols fall back to 5 price digits.
  EXPECT_EQ(checkpoint_price_digits("NOT-A-SYMBOL"), 5u);
  EXPECT_EQ(checkpoint_price_digits(""), 5u);

  CheckpointWorkspace ws;
  // A zero capture time makes the stamp come from the file's modified time.
  frame.captured_wall_msc = 0;
  const fs::path path = ws.save(frame, "stamp");
  velmora::testing::set_mtime_ms(path, 1'718'000'000'123);
  EXPECT_EQ(checkpoint_save_stamp(frame, path), 1'718'000'000'123);
  velmora::testing::set_mtime_ms(path, -5000);
  // A negative modified time gives 0, as does a missing file.
  EXPECT_EQ(checkpoint_save_stamp(frame, path), 0);
  EXPECT_EQ(checkpoint_save_stamp(frame, ws.path_of("gone.json")), 0);
  frame.captured_wall_msc = 7;
  // A nonzero capture time takes precedence over the file time.
  EXPECT_EQ(checkpoint_save_stamp(frame, path), 7);
}

// Two symbols of the same length: a rewrite from one to the other keeps the file's size.
const std::string kEurusd = "\"EURUSD\"";
const std::string kGbpusd = "\"GBPUSD\"";

class TradesPage : public ::testing::Test {
 protected:
  TradesPage() {
    shell::register_checkpoint_commands(dispatcher_, {ws_.workspace_fn(), {}, {}, {}, {}});
  }
  velmora::testing::CallResult page(Json args) {
    return velmora::testing::call_command(dispatcher_, "get_checkpoint_trades", std::move(args));
  }
  std::string path(const std::string& file) const { return ws_.path_of(file).string(); }

  CheckpointWorkspace ws_;
  shell::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }};
};

TEST_F(TradesPage, PagesTheRowsWithTheLimitRules) {
  ws_.save(session_frame("many", 1, 1234), "many");
  ws_.save(session_frame("none", 1, 0), "none");
  ws_.save(session_frame("big", 1, 2500), "big");
  struct Case {
    Json args;
    std::uint64_t total;
    std::uint64_t offset;
    std::size_t rows;
  };
  // The default limit is 500, and null means the default. Limit 0 still yields one row, and 5000
  // is held to 2000. An offset at or past the total returns no rows but echoes the offset.
  const Case cases[] = {
      {{{"filePath", path("many.json")}}, 1234, 0, 500},
      {{{"filePath", path("many.json")}, {"limit", nullptr}, {"offset", nullptr}}, 1234, 0, 500},
      {{{"filePath", path("many.json")}, {"offset", 1000}, {"limit", 500}}, 1234, 1000, 234},
      {{{"filePath", path("many.json")}, {"limit", 0u}}, 1234, 0, 1},
      {{{"filePath", path("many.json")}, {"limit", 5000}}, 1234, 0, 1234},
      {{{"filePath", path("big.json")}, {"limit", 5000}}, 2500, 0, 2000},
      {{{"filePath", path("many.json")}, {"offset", 1234}}, 1234, 1234, 0},
      {{{"filePath", path("many.json")}, {"offset", 99999}}, 1234, 99999, 0},
      {{{"filePath", path("none.json")}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto r = page(c.args);
    ASSERT_TRUE(r.ok) << r.body;
    const Json j = Json::parse(r.body);
    EXPECT_EQ(j["total"], c.total);
    EXPECT_EQ(j["offset"], c.offset);
    EXPECT_EQ(j["trades"].size(), c.rows);
    EXPECT_EQ(j["symbol"], "EURUSD");
    EXPECT_EQ(j["price_digits"], 5);
  }
  // The answer names the file as passed.
  const std::string odd = ws_.base().string() + "/checkpoints/../checkpoints//many.json";
  EXPECT_EQ(Json::parse(page({{"filePath", odd}, {"limit", 1}}).body)["file_path"], odd);
  // Rows keep their declared key order.
  const std::string text = page({{"filePath", path("many.json")}, {"limit", 1}}).body;
  // Row keys are emitted in declared order, not sorted, so ticket precedes position_ticket and
  // net_pnl precedes close_reason.
  EXPECT_LT(text.find("\"ticket\""), text.find("\"position_ticket\""));
  EXPECT_LT(text.find("\"net_pnl\""), text.find("\"close_reason\""));
}

TEST_F(TradesPage, RefusesUnusableFilesWithWhatIsWrong) {
  ws_.save_damaged("damaged");
  ws_.save_newer("newer");
  ws_.make_huge("huge.json");
  // The file name is not valid UTF-8, and path_text yields replaced text that names no existing
  // file.
  const fs::path latin = ws_.save_non_utf8("latin");
  struct Case {
    Json args;
    bool ok;
    std::string body;  // the refusal, or "" for an answer
  };
  // A missing filePath gets a message naming the command and key. A relative customDir gets
  // kCustomDirNotAbsolute. A negative limit is refused, with its text left unchecked.
  const Case cases[] = {
      {{{"filePath", path("missing.json")}}, false, "Checkpoint not found"},
      {{{"filePath", path("damaged.json")}}, false, "Checkpoint file could not be read"},
      // No schema check: a newer file that parses is paged.
      {{{"filePath", path("newer.json")}}, true, ""},
      {{{"filePath", path("huge.json")}},
       false,
       "Checkpoint is too large to read: the file holds 1073741825 bytes; checkpoints of up to "
       "1073741824 bytes are read"},
      // The page can only hand back the replaced text, which names no file.
      {{{"filePath", common::path_text(latin)}}, false, "Checkpoint not found"},
      {{{"filePath", path("newer.json")}, {"customDir", "relative"}},
       false,
       std::string(kCustomDirNotAbsolute)},
      {Json::object(), false, "command get_checkpoint_trades missing required key filePath"},
      {{{"filePath", path("newer.json")}, {"limit", -1}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto r = page(c.args);
    EXPECT_EQ(r.ok, c.ok) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(TradesPage, StaleStampIsRefusedAndTheNewStampHitsTheCache) {
  domain::StateFrame frame = session_frame("stamp", 1, 3);
  frame.captured_wall_msc = 1'000;
  ws_.save(frame, "stamp");
  // The stamp here equals captured_wall_msc, so 1000 matches.
  EXPECT_TRUE(page({{"filePath", path("stamp.json")}, {"expectedStamp", 1000}}).ok);

  frame.captured_wall_msc = 2'000;
  velmora::testing::set_deals(frame, velmora::testing::deals_of(4));
  ws_.save(frame, "stamp");
  // After the rewrite with a new capture time and four deals, the old stamp is refused as
  // checkpoint-changed rather than served from the cache.
  const auto stale = page({{"filePath", path("stamp.json")}, {"expectedStamp", 1000}});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.body, "checkpoint-changed");
  const auto fresh = page({{"filePath", path("stamp.json")}, {"expectedStamp", 2000}});
  ASSERT_TRUE(fresh.ok) << fresh.body;
  EXPECT_EQ(Json::parse(fresh.body)["total"], 4);
  // Without expectedStamp the current rows are served.
  EXPECT_EQ(Json::parse(page({{"filePath", path("stamp.json")}}).body)["total"], 4);
}

TEST_F(TradesPage, CacheKeepsFourFilesLeastRecentlyUsedOut) {
  // Six files against a cache of four, so the later calls must evict.
  for (int i = 0; i < 6; ++i) {
    ws_.save(session_frame("c" + std::to_string(i), 1, 2), "c" + std::to_string(i));
  }
  // Rewrites a file's deals while keeping its size and modified time: a cached file then still
  // answers its old rows, a file out of the cache its new ones.
  const auto rewrite_in_place = [&](int i) {
    const fs::path p = ws_.path_of("c" + std::to_string(i) + ".json");
    // file_stamp records the size and modified time. The time is restored after the write, so the
    // cache's view of the file does not change.
    const auto stamp = file_stamp(p);
    std::string text = velmora::testing::read_all(p);
    // Every deal: the same length, so the size stays.
    for (std::size_t at = text.find(kEurusd); at != std::string::npos;
         at = text.find(kEurusd, at)) {
      text.replace(at, kEurusd.size(), kGbpusd);
    }
    velmora::testing::write_all(p, text);
    velmora::testing::set_mtime_ms(p, stamp->modified_ms);
  };
  const auto symbol = [&](int i) {
    const auto r = page({{"filePath", path("c" + std::to_string(i) + ".json")}, {"limit", 1}});
    return Json::parse(r.body)["symbol"].get<std::string>();
  };
  // Fills the cache with c0 to c3, in that order.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(symbol(i), "EURUSD");
  EXPECT_EQ(symbol(0), "EURUSD");  // a hit: c0 is now the most recently used
  EXPECT_EQ(symbol(4), "EURUSD");  // evicts c1, the least recently used
  rewrite_in_place(0);
  rewrite_in_place(1);
  EXPECT_EQ(symbol(0), "EURUSD");  // still cached: same path, time and size
  // c1 was evicted when c4 came in, so it is read again and shows the rewritten symbol.
  EXPECT_EQ(symbol(1), "GBPUSD");  // evicted: read again
}

}  // namespace
}  // namespace velmora::checkpoints
