/*
 * Turns a checkpoint file into a paged list of closed-trade rows and the JSON answer for that
 * page. load_checkpoint_trades first validates the path. It then looks in a process-wide cache
 * keyed on path, modified time and size. On a miss it reads the file, parses a state frame and
 * derives the symbol, price digits, save stamp and sorted rows once. The rows sit behind a shared
 * pointer to const, so cache entries and copied values share one vector. The caller's expected
 * stamp is compared after the cache step, the requested slice is copied out, and trades_page_json
 * serialises the page.
 */
#include "checkpoints/checkpoint_trades.hpp"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include "checkpoints/checkpoint_dir.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "zelk_core/instruments.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

using SharedRows = std::shared_ptr<const std::vector<CheckpointTradeRow>>;

// Identifies one version of a file on disk: a rewrite that changes either the modified time or the
// size misses the cache and is read afresh. A path whose stamp cannot be read keys as 0 and 0.
struct CacheKey {
  fs::path path;
  std::uint64_t modified_ms = 0;
  std::uint64_t size = 0;
  bool operator==(const CacheKey&) const = default;
};

// Everything a page needs from one parsed frame; copying a value copies the symbol string but only
// shares the rows.
struct CacheValue {
  std::string symbol;
  std::uint32_t price_digits = 0;
  std::int64_t save_stamp = 0;
  SharedRows rows;
};

// Four entries at most, least recently used first. With so few entries a list searched from
// the front is all the structure needed.
class TradesCache {
 public:
  // Returns a copy, so the caller's shared pointer keeps the rows alive even if this entry is
  // evicted before the page is built.
  std::optional<CacheValue> lookup(const CacheKey& key) {
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it == entries_.end()) return std::nullopt;
    entries_.splice(entries_.end(), entries_, it);  // now the most recently used
    return it->second;
  }

  // Two threads missing on the same key may both read the file; the later store overwrites the
  // existing entry instead of adding a duplicate.
  void store(CacheKey key, CacheValue value) {
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it != entries_.end()) {
      it->second = std::move(value);
      entries_.splice(entries_.end(), entries_, it);
      return;
    }
    while (entries_.size() >= kTradesCacheCapacity) entries_.pop_front();
    // By here, front (least recently used) entries have been dropped until the list is below
    // capacity: with capacity 4 and four entries, one goes before the fifth is appended.
    entries_.emplace_back(std::move(key), std::move(value));
  }

 private:
  using Entries = std::list<std::pair<CacheKey, CacheValue>>;
  // Linear search from the front; the caller must already hold mutex_.
  Entries::iterator find(const CacheKey& key) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& e) { return e.first == key; });
  }

  std::mutex mutex_;
  Entries entries_;
};

// Function-local static, constructed once on first use, and shared by every page request in the
// process.
TradesCache& trades_cache() {
  static TradesCache cache;
  return cache;
}

// Writes one row's keys in a fixed order; side and close_reason are strings, tickets unsigned,
// times and duration signed integers.
void write_row(json::Writer& w, const CheckpointTradeRow& r) {
  w.begin_object();
  w.plain_key("ticket");
  w.u64_value(r.ticket);
  w.plain_key("position_ticket");
  w.u64_value(r.position_ticket);
  w.plain_key("side");
  w.string_value(r.side);
  w.plain_key("volume");
  w.f64_value(r.volume);
  w.plain_key("open_price");
  w.f64_value(r.open_price);
  w.plain_key("close_price");
  w.f64_value(r.close_price);
  w.plain_key("open_time_msc");
  w.i64_value(r.open_time_msc);
  w.plain_key("close_time_msc");
  w.i64_value(r.close_time_msc);
  w.plain_key("duration_ms");
  w.i64_value(r.duration_ms);
  w.plain_key("profit");
  w.f64_value(r.profit);
  w.plain_key("swap");
  w.f64_value(r.swap);
  w.plain_key("commission");
  w.f64_value(r.commission);
  w.plain_key("net_pnl");
  w.f64_value(r.net_pnl);
  w.plain_key("close_reason");
  w.string_value(r.close_reason);
  w.end_object();
}

// Times come from the file and may be anything: the difference is taken without overflow and
// held at the largest value.
std::int64_t duration_between(std::int64_t open, std::int64_t close) {
  // A close equal to or before the open gives 0, which keeps duration_ms non-negative; open 1000,
  // close 4000 gives 3000.
  if (close <= open) return 0;
  // Unsigned subtraction wraps instead of overflowing, and with close > open the wrapped value is
  // the true gap: open INT64_MIN, close INT64_MAX gives 2^64-1, clamped below to INT64_MAX.
  const std::uint64_t diff = static_cast<std::uint64_t>(close) - static_cast<std::uint64_t>(open);
  return diff > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(diff);
}

}  // namespace

std::string_view close_reason_code(domain::DealCloseReason reason) {
  using R = domain::DealCloseReason;
  switch (reason) {
    case R::Manual:
      return "MANUAL";
    case R::StopLoss:
      return "SL";
    case R::TakeProfit:
      return "TP";
    case R::StopOut:
      return "STOP_OUT";
    case R::Partial:
      return "PARTIAL";
    case R::ChallengeBreach:
      return "CHALLENGE_BREACH";
    // Every other enumerator maps to this code.
    default:
      return "OTHER";
  }
}

std::vector<CheckpointTradeRow> checkpoint_trade_rows(const domain::StateFrame& frame) {
  std::vector<CheckpointTradeRow> rows;
  rows.reserve(frame.deals.size());
  for (const domain::VirtualDeal& d : frame.deals) {
    CheckpointTradeRow r;
    r.ticket = d.ticket;
    r.position_ticket = d.position_ticket;
    // Any deal type other than Sell is shown as a buy.
    r.side = d.deal_type == domain::VirtualOrderType::Sell ? "sell" : "buy";
    r.volume = d.volume;
    r.open_price = d.open_price;
    r.close_price = d.close_price;
    r.open_time_msc = d.open_time_msc;
    r.close_time_msc = d.close_time_msc;
    r.duration_ms = duration_between(d.open_time_msc, d.close_time_msc);
    r.profit = d.profit;
    r.swap = d.swap;
    r.commission = d.commission;
    // Commission is subtracted: profit 10, swap -1, commission 2 gives a net of 7.
    r.net_pnl = d.profit + d.swap - d.commission;
    r.close_reason = close_reason_code(d.close_reason);
    rows.push_back(std::move(r));
  }
  // Newest close first; equal close times put the higher ticket first, and stable_sort keeps frame
  // order for rows equal in both.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.close_time_msc != b.close_time_msc) return a.close_time_msc > b.close_time_msc;
    return a.ticket > b.ticket;
  });
  return rows;
}

// Only the first position and the first deal are tried; a blank symbol there moves on to the next
// source rather than to later entries.
std::string report_symbol(const domain::StateFrame& frame) {
  const std::string_view own = common::trim(frame.symbol);
  if (!own.empty()) return std::string(own);
  if (!frame.positions.empty()) {
    const std::string_view s = common::trim(frame.positions.front().symbol);
    if (!s.empty()) return std::string(s);
  }
  if (!frame.deals.empty()) {
    const std::string_view s = common::trim(frame.deals[0].symbol);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

std::uint32_t checkpoint_price_digits(std::string_view symbol) {
  return zelk::core::fallback_instrument(zelk::core::normalize_symbol(symbol)).digits;
}

std::int64_t checkpoint_save_stamp(const domain::StateFrame& frame, const fs::path& file) {
  // A captured time of 0 or less counts as absent.
  if (frame.captured_wall_msc >= 1) return frame.captured_wall_msc;
  const auto stamp = file_stamp(file);
  return stamp ? stamp->modified_ms : 0;
}

std::string checkpoint_file_stem(const fs::path& file) {
  const std::string name = file.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot is not treated as an extension, so a name starting with a dot stays whole;
  // "a.b.state" gives "a.b".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return common::to_utf8_lossy(stem);
}

std::expected<CheckpointTradesPage, std::string> load_checkpoint_trades(
    const TradesPageRequest& request, const WorkspaceDirFn& workspace_dir) {
  auto path = validate_checkpoint_path(request.file_path, request.custom_dir, workspace_dir);
  // Path check failures are passed through with their own text.
  if (!path) return std::unexpected(std::move(path.error()));

  const auto stamp = file_stamp(*path);
  CacheKey key{*path, stamp ? static_cast<std::uint64_t>(stamp->modified_ms) : 0,
               stamp ? stamp->size : 0};
  std::optional<CacheValue> value = trades_cache().lookup(key);
  if (!value) {
    auto bytes = read_checkpoint_bytes(*path);
    if (!bytes) return std::unexpected(checkpoint_read_failure_text(bytes.error()));
    auto frame = domain::read_state_frame(*bytes);
    if (!frame) return std::unexpected(std::string("Checkpoint file could not be read"));
    CacheValue fresh;
    fresh.symbol = report_symbol(*frame);
    fresh.price_digits = checkpoint_price_digits(fresh.symbol);
    fresh.save_stamp = checkpoint_save_stamp(*frame, *path);
    fresh.rows =
        std::make_shared<const std::vector<CheckpointTradeRow>>(checkpoint_trade_rows(*frame));
    // Stored before the stamp check, so a refused request still fills the cache for the next one.
    trades_cache().store(key, fresh);
    value = std::move(fresh);
  }

  // Applied to cached and fresh values alike; a request without an expected stamp is never refused
  // as changed.
  if (request.expected_stamp && *request.expected_stamp != value->save_stamp) {
    return std::unexpected(std::string(kCheckpointChanged));
  }

  CheckpointTradesPage page;
  page.file_path = request.file_path;
  page.symbol = value->symbol;
  page.price_digits = value->price_digits;
  page.total = value->rows->size();
  page.offset = request.offset.value_or(0);
  std::uint64_t limit = request.limit.value_or(kDefaultTradesPageLimit);
  // Absent gives 500; 0 becomes 1 and 5000 becomes 2000.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxTradesPageLimit);
  // An offset at or past the end yields empty trades with total still set, not an error. Total
  // 1200, offset 1000, limit 500 copies 200 rows.
  if (page.offset < page.total) {
    const std::uint64_t count = std::min(limit, page.total - page.offset);
    const auto first = value->rows->begin() + static_cast<std::ptrdiff_t>(page.offset);
    page.trades.assign(first, first + static_cast<std::ptrdiff_t>(count));
  }
  return page;
}

std::string trades_page_json(const CheckpointTradesPage& page) {
  // The initial buffer estimate is 256 bytes plus 320 per row.
  json::Writer w(json::Style::kCompact, 256 + page.trades.size() * 320);
  w.begin_object();
  w.plain_key("file_path");
  w.string_value(page.file_path);
  w.plain_key("symbol");
  w.string_value(page.symbol);
  w.plain_key("price_digits");
  w.u64_value(page.price_digits);
  w.plain_key("total");
  w.u64_value(page.total);
  w.plain_key("offset");
  w.u64_value(page.offset);
  w.plain_key("trades");
  w.begin_array();
  for (const auto& row : page.trades) write_row(w, row);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace velmora::checkpoints
