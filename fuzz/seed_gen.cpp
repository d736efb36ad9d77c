// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ (the folder given, or
// that one): archives and day blocks from the archive writer, FX tables from the table writer,
// state frames from the record writer, and small hand-made texts for the JSON formats. The
// output is deterministic, so running it again changes nothing; regression inputs that a fuzz
// run found are added to the folders by hand and are never touched here.
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_writer.hpp"
#include "common/crc32.hpp"
#include "domain/state_frame.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"
#include "zelk_core/fx_table.hpp"

namespace {

namespace aw = velmora::archive_writer;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Output root for every seed; main sets it before any writer runs, and put joins the target name
// onto it, so fuzz/corpus/archive_stream and so on sit under whatever folder was given.
fs::path g_root;

// Writes one seed as <root>/<target>/<name>, creating the folder on first use; writing the same
// name again replaces the file, which keeps reruns from piling up copies.
void put(std::string_view target, std::string_view name, const Bytes& bytes) {
  const fs::path dir = g_root / target;
  // With no error_code argument, create_directories throws std::filesystem::filesystem_error if
  // the folder cannot be made, so that failure also ends the run.
  fs::create_directories(dir);
  // A failed write prints the writer's message and exits with status 1, so one bad file stops the
  // whole run instead of leaving a quietly short corpus.
  if (auto r = aw::write_file(dir / name, bytes); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::exit(1);
  }
}

// Text seeds go through the byte overload unchanged; the string_view's bytes are copied as they
// are, with no terminating NUL added.
void put(std::string_view target, std::string_view name, std::string_view text) {
  put(target, name, Bytes(text.begin(), text.end()));
}

// Puts one selector byte in front of a payload, for harnesses that read their first byte as a mode
// before the rest.
Bytes prefixed(std::uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Little-endian store into an existing buffer: for v = 0x01020304 the bytes at at..at+3 become 04
// 03 02 01. The buffer is not grown, so at+3 must already be inside it.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// ---- archives ----

constexpr std::uint32_t kDay = 19'000;

// Block options that differ from the default only in level; archive_blocks uses 9 and 0.
aw::BlockOptions level(int level) {
  aw::BlockOptions o;
  o.level = level;
  return o;
}

// Start and end days are optional so seeds can leave either bound to the writer; full_table sets
// reserve_full_table, and the style defaults to Minimal.
aw::TickArchiveOptions options(std::optional<std::uint32_t> start_day,
                               std::optional<std::uint32_t> end_day, bool full_table,
                               aw::FlagStyle style = aw::FlagStyle::Minimal) {
  aw::TickArchiveOptions o;
  o.start_day = start_day;
  o.end_day = end_day;
  o.reserve_full_table = full_table;
  o.style = style;
  return o;
}

// Seconds since day 0: tick(19'000, 10, ...) gives 19'000 * 86'400 + 10 = 1'641'600'010.
aw::WriterTick tick(std::uint32_t day, std::uint32_t sec, std::int32_t bid, std::int32_t ask) {
  return aw::WriterTick{day * 86'400 + sec, bid, ask};
}

// Five ticks in three seconds (two at 10, one at 11, two at 70), so the streams hold both
// repeated-second entries and gaps between seconds.
std::vector<aw::WriterTick> few_ticks(std::uint32_t day) {
  return {tick(day, 10, 110'000, 110'012), tick(day, 10, 110'001, 110'012),
          tick(day, 11, 110'003, 110'015), tick(day, 70, 109'990, 110'001),
          tick(day, 70, 109'990, 110'004)};
}

// One group per target folder; every seed here starts with a selector byte chosen through
// prefixed.
void archive_streams() {
  const auto ticks = few_ticks(kDay);
  put("archive_stream", "minimal", prefixed(5, aw::encode_tick_stream(ticks)));
  put("archive_stream", "both_prices",
      prefixed(3, aw::encode_tick_stream(ticks, aw::FlagStyle::AlwaysBoth)));
  // The synthetic day gives a longer, writer-made stream beside the five-tick ones.
  put("archive_stream", "synthetic_day",
      prefixed(5, aw::encode_tick_stream(aw::synthetic_fx_day(kDay, 60, 7))));
  // Hand-made streams for the decoder's stop rules.
  using SB = aw::StreamBuilder;
  // Five entries built by hand, then a lone flag 0x01 followed by a single varint, so the odd flag
  // comes only after values have already been decoded.
  put("archive_stream", "bad_flag_after_five",
      prefixed(5, SB().entry(0xFF, {1'641'000'000, 110'250, 110'260})
                      .entry(0x00, {1})
                      .entry(0x04, {-1})
                      .entry(0x2F, {2, 2})
                      .entry(0xC0, {1, -3})
                      .flag(0x01)
                      .varint(1)
                      .bytes()));
  put("archive_stream", "new_second_bad_flag",
      prefixed(5, SB().entry(0xC4, {5, 100}).flag(0xC1).varint(1).varint(1).bytes()));
  // A same-second entry with no earlier tick in the stream.
  put("archive_stream", "same_second_first", prefixed(2, SB().entry(0x2F, {1, 1}).bytes()));
  // A second entry whose first value is negative, after a start of 1000.
  put("archive_stream", "negative_seconds",
      prefixed(0xFE, SB().entry(0xC0, {1000, 7}).entry(0xC0, {-5, 1}).bytes()));
  // Each raw run is ten bytes with the high bit set on all but the last, the longest form these
  // seeds give a varint.
  put("archive_stream", "ten_byte_varints",
      prefixed(5, SB().flag(0xC0)
                      .raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})
                      .varint(3)
                      .flag(0x00)
                      .raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81})
                      .bytes()));
  // One opening entry, then 1'010 entries under flag 0x00; their values cycle -1, 0, 1 (i = 0
  // gives -1, i = 1 gives 0, i = 2 gives 1).
  SB many;
  many.entry(0xC0, {100, 1});
  for (int i = 0; i < 1'010; ++i) many.entry(0x00, {i % 3 - 1});
  put("archive_stream", "thousand_in_one_second", prefixed(5, many.bytes()));
}

void archive_blocks() {
  const Bytes stream = aw::encode_tick_stream(few_ticks(kDay));
  // The unaltered block, the baseline the other block seeds change in one way each.
  put("archive_block", "valid", prefixed(0, aw::build_day_block(stream, 5)));
  // The leading byte 3 matches the three filler bytes put before the block.
  Bytes shifted = prefixed(3, {0xAA, 0xBB, 0xCC});
  const Bytes block = aw::build_day_block(stream, 5, level(9));
  shifted.insert(shifted.end(), block.begin(), block.end());
  put("archive_block", "at_offset_3", shifted);
  // The block states a raw length one byte longer than the stream it carries.
  put("archive_block", "raw_len_one_more",
      prefixed(0, aw::build_day_block(stream, 5,
                                      aw::BlockOptions::with_raw_len(
                                          static_cast<std::uint32_t>(stream.size() + 1)))));
  // with_cut_payload shortens what the block holds; the same option makes the bad middle block
  // below.
  put("archive_block", "cut_payload",
      prefixed(0, aw::build_day_block(stream, 5, aw::BlockOptions::with_cut_payload(3))));
  // Level 0 beside the level-9 block above, so both settings appear.
  put("archive_block", "stored_level_0", prefixed(0, aw::build_day_block(stream, 5, level(0))));
}

// Ticks only on every second day from first_day, with the end day set to first_day + days - 1:
// compact_spec(19'000, 3) fills 19'000 and 19'002 and leaves 19'001 empty inside the range.
aw::ArchiveSpec compact_spec(std::uint32_t first_day, std::uint32_t days) {
  std::vector<aw::WriterTick> ticks;
  for (std::uint32_t d = first_day; d < first_day + days; d += 2) {
    const auto day = few_ticks(d);
    ticks.insert(ticks.end(), day.begin(), day.end());
  }
  return aw::spec_from_ticks(ticks, options(first_day, first_day + days - 1, false));
}

// Each seed after the first three starts from a fresh compact_spec and changes one field, so a
// seed carries one defect.
void archive_files() {
  put("archive_file", "three_days", aw::build_archive(compact_spec(kDay, 3)));
  put("archive_file", "one_day_both_prices",
      aw::archive_from_ticks(
          few_ticks(kDay), options(std::nullopt, std::nullopt, false, aw::FlagStyle::AlwaysBoth)));
  // The last days of the reserved window: a full table that stays small.
  put("archive_file", "full_table_at_window_end",
      aw::archive_from_ticks(few_ticks(aw::kLastDay - 1),
                             options(aw::kLastDay - 3, std::nullopt, true)));

  // Five days give ticks on kDay, kDay+2 and kDay+4; replacing kDay+2's block puts the cut block
  // between two good ones.
  auto spec = compact_spec(kDay, 5);
  spec.blocks[kDay + 2] = aw::build_day_block(aw::encode_tick_stream(few_ticks(kDay + 2)), 5,
                                              aw::BlockOptions::with_cut_payload(2));
  put("archive_file", "bad_block_in_the_middle", aw::build_archive(spec));

  spec = compact_spec(kDay, 3);
  // kDay+1 is the empty day of a three-day spec; its slot is pointed far beyond the file's end.
  spec.slot_overrides[kDay + 1] = 1'000'000;
  put("archive_file", "slot_past_the_end", aw::build_archive(spec));

  spec = compact_spec(kDay, 3);
  // Keeps only the first 30 bytes of the built archive.
  spec.truncate_to = 30;
  put("archive_file", "truncated_table", aw::build_archive(spec));

  // Days 0 and 1, with ticks only on day 0, so a start day of 0 is exercised.
  spec = compact_spec(0, 2);
  put("archive_file", "start_day_zero", aw::build_archive(spec));

  spec = compact_spec(kDay, 3);
  spec.version = 3;
  put("archive_file", "version_3", aw::build_archive(spec));

  spec = compact_spec(kDay, 3);
  spec.magic = 0x4B4C455A;
  put("archive_file", "bad_magic", aw::build_archive(spec));

  // The end day is set one day before the start, and the table reduced to a single slot.
  spec = compact_spec(kDay, 1);
  spec.end_day = kDay - 1;
  spec.table_slots = 1;
  put("archive_file", "end_before_start", aw::build_archive(spec));

  Bytes head_only = aw::build_archive(compact_spec(kDay, 1));
  // Only the first 20 bytes of a one-day archive are kept.
  head_only.resize(20);
  put("archive_file", "header_only", head_only);
}

// ---- FX tables ----

Bytes with_crc(Bytes b) {
  // The CRC covers every byte but the last four, which hold it little-endian; with_crc reseals an
  // edited table so its only defect is the one put in.
  const std::uint32_t crc =
      velmora::common::crc32(std::span<const std::uint8_t>(b).first(b.size() - 4));
  put_u32(b, b.size() - 4, crc);
  return b;
}

// The offsets below assume the layout these seeds write: a 16-byte head, then 24 bytes per
// directory entry with the value offset 12 bytes into each entry.
void fx_tables() {
  namespace core = zelk::core;
  core::FxRateTable t;
  t.last_day = 20'000;
  t.series.push_back({"EUR", {0.91, 0.92, 0.915}, 19'998, 0});
  t.series.push_back({"JPY", {150.5, 151.25}, 19'999, 0});
  t.series.push_back({"PLN", {4.1}, 20'000, 1});
  const Bytes good = core::encode_fx_table(t);
  put("fx_table", "three_series", good);
  // A table with no series.
  put("fx_table", "empty", core::encode_fx_table(core::FxRateTable{7, {}}));

  // Flipping one bit of the stored CRC without resealing leaves the body valid and only the
  // checksum wrong.
  Bytes bad_crc = good;
  bad_crc.back() ^= 1;
  put("fx_table", "bad_crc", bad_crc);

  Bytes nan_value = good;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 16 + 24 * 3 is the first byte past the three directory entries, where the first series' first
  // value starts.
  std::memcpy(nan_value.data() + 16 + 24 * 3, &nan, sizeof nan);
  put("fx_table", "nan_value", with_crc(nan_value));

  // Two directory entries sharing one value block.
  Bytes overlap = good;
  // The second entry's offset field (16 + 24 + 12) is set to the first block's start (16 + 24 *
  // 3), so both entries read the same values.
  put_u32(overlap, 16 + 24 + 12, 16 + 24 * 3);
  put("fx_table", "overlapping_blocks", with_crc(overlap));

  // A gap between the directory and the first block: offsets need not be packed.
  core::FxRateTable one;
  one.last_day = 5;
  one.series.push_back({"CHF", {0.9, 0.95}, 3, 0});
  Bytes gapped = core::encode_fx_table(one);
  // Eight 0xEE bytes are inserted right after the one directory entry, and its offset is moved by
  // 8 to 16 + 24 + 8 to point past them.
  gapped.insert(gapped.begin() + 16 + 24, 8, 0xEE);
  put_u32(gapped, 16 + 12, 16 + 24 + 8);
  put("fx_table", "gap_before_values", with_crc(gapped));
}

// ---- JSON texts ----

velmora::domain::StateFrame busy_frame() {
  using namespace velmora::domain;
  // Nearly every member is set so the written text holds each part of the frame at once, with edge
  // values such as a negative day_key and a u64-max field.
  StateFrame f;
  f.session_id = 3;
  f.timeline_id = 1;
  f.sim_time_msc = 1'700'000'000'000;
  f.tick_cursor = 77;
  f.bid = 1.1;
  f.ask = 1.2;
  f.playback_state = PlaybackState::Playing;
  f.speed_multiplier = 8;
  f.account = VirtualAccount{10000, 10000, 9995.5, 110, 9885.5, 100, -4.5, -4.5, 0.7, -1.5};
  VirtualPosition p;
  p.ticket = 1'000'004;
  p.symbol = "EURUSD";
  p.pos_type = VirtualOrderType::Sell;
  p.volume = 0.3;
  p.open_price = 1.1;
  p.open_time = 1;
  p.open_time_msc = 1000;
  p.sl = 1.2;
  p.current_profit = -4.5;
  p.swap = -0.25;
  p.last_swap_day = 19'000;
  f.positions = {p};
  VirtualDeal d;
  d.ticket = 1'000'003;
  d.position_ticket = 1'000'001;
  d.symbol = "EURUSD";
  d.volume = 0.1;
  d.open_price = 1.1;
  d.close_price = 1.2;
  d.profit = 100;
  d.commission = 0.7;
  d.swap = -1.5;
  d.close_reason = DealCloseReason::TakeProfit;
  f.deals = SharedList<VirtualDeal>({d});
  f.deal_net_pnl = SharedList<double>({97.8});
  f.next_ticket_seq = 1'000'006;
  CommittedStagingSnapshot staged;
  staged.intent_id = 9;
  staged.sizing_mode = SizingMode::Percent;
  staged.sizing_val = 1;
  staged.sl_price = 1.09;
  staged.calculated_lots = 0.5;
  staged.pending_kind = PendingKind::Limit;
  f.committed_staging = staged;
  f.modification_refusal_code = -3;
  f.engine_intent_seq = 12;
  f.domain_revision = 40;
  f.causality = CausalityTuple{2, 900, 5, 12};
  VirtualPendingOrder o;
  o.ticket = 1'000'005;
  o.symbol = "EURUSD";
  o.kind = PendingKind::Stop;
  o.volume = 0.2;
  o.trigger_price = 1.15;
  o.tp = 1.3;
  f.pending_orders = {o};
  PerformanceStats stats;
  stats.total_trades = 1;
  stats.winning_trades = 1;
  stats.profit_factor = 999;
  f.performance_stats = stats;
  ProtectionProjection proj;
  proj.ticket = 1'000'004;
  proj.entry_price = 1.1;
  proj.sl_price = 1.2;
  proj.risk_cash = -300;
  f.protection_projections = {proj};
  f.position_metrics = {proj};
  f.active_pointer_ticket = 1'000'004;
  // Two legs on the same ticket, one with true and one with false, with different prices.
  f.pointer_legs = {PointerLeg{1'000'004, true, 1.25}, PointerLeg{1'000'004, false, 1.05}};
  f.pending_fill_rejection = PendingFillRejection{1'000'002, FillRejectionReason::MarginUnavailable,
                                                  1.15, std::numeric_limits<std::uint64_t>::max()};
  ChallengeState challenge;
  challenge.rule_set_id = "ftmo_style_2step_100k";
  challenge.rule_set_version = 1;
  challenge.day_key = -2;
  challenge.last_trading_day_key = 19'000;
  challenge.verdict = ChallengeVerdict{BindingRule::TotalLoss, 5000, 89000, 90000};
  f.challenge = challenge;
  f.persistent_session_id = "s1_1000";
  f.session_start_msc = 1000;
  f.captured_wall_msc = 5;
  f.symbol = "EURUSD";
  f.digits = 5;
  f.pip_size = 0.0001;
  // Set to the current schema constant so this seed stays readable as the schema moves.
  f.schema_version = velmora::domain::kStateFrameSchemaVersion;
  return f;
}

void state_frames() {
  using namespace velmora::domain;
  // A default frame with only timeline and symbol set, for the compact minimal form.
  StateFrame fresh;
  fresh.timeline_id = 1;
  fresh.symbol = "EURUSD";
  put("state_frame", "fresh_compact", write_state_frame(fresh));
  const StateFrame busy = busy_frame();
  put("state_frame", "busy_pretty", write_state_frame_pretty(busy));
  // The positional form: the member values in table order.
  const auto members = nlohmann::ordered_json::parse(write_state_frame(busy));
  nlohmann::ordered_json positional = nlohmann::ordered_json::array();
  for (const auto& [key, value] : members.items()) positional.push_back(value);
  put("state_frame", "busy_positional", positional.dump());
  StateFrame nan_frame = fresh;
  nan_frame.bid = std::numeric_limits<double>::quiet_NaN();
  put("state_frame", "nan_bid", write_state_frame(nan_frame));
  // Written compact, then "bid":1.5, is inserted at index 1, right after the opening brace, ahead
  // of the writer's own members.
  std::string dup = write_state_frame(fresh);
  dup.insert(1, "\"bid\":1.5,");
  put("state_frame", "duplicate_member", dup);
}

void json_texts() {
  // Escapes in the seed include a surrogate pair and a 2-byte code point.
  put("json_text", "nested",
      R"({"a":[1,-2,3.5e-3,{"b":null,"c":true}],"d":"x\u00e9\ud83d\ude00\n"})");
  // Edge numbers: u64 max and one past it, i64 min and one past it, 1e308, an underflowing 1e-400,
  // the smallest normal double, and 0.1.
  put("json_text", "numbers",
      "[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,"
      "-9223372036854775809,1e308,1e-400,2.2250738585072014e-308,0.1]");
  put("json_text", "duplicate_keys", R"({"k":1,"k":[2],"k":{"k":3}})");
  // 130 nested arrays opened and closed.
  put("json_text", "deep", std::string(130, '[') + std::string(130, ']'));
  // A lone high surrogate escape followed by an ordinary character.
  put("json_text", "bad_escape", "[\"\\ud800x\"]");
  // Multi-line text with a trailing comma before the closing bracket.
  put("json_text", "multiline", "{\n  \"a\": [\n    1,\n    2,\n  ]\n}\n");
}

void cost_files() {
  // Mixed spellings on purpose: lower and upper mode names, a padded lower-case symbol, integer
  // and exponent numbers, and -0.0.
  put("cost_file", "object_form",
      R"({"costs": [{"symbol": "EURUSD", "commission_mode": "rt", "commission_per_lot": 7.0,)"
      R"( "swap_long_per_lot_per_day": -6.5, "swap_short_per_lot_per_day": 1.25e0},)"
      "\n"
      R"({"symbol": " xauusd.raw ", "commission_mode": "PER_SIDE", "commission_per_lot": 3,)"
      R"( "swap_long_per_lot_per_day": 0, "swap_short_per_lot_per_day": -0.0}]})");
  // The same row as nested arrays in column order instead of named members.
  put("cost_file", "array_form", R"([[["GBPUSD","none",0,-1e-3,2E+2]]])");
  put("cost_file", "empty_rows", R"({"costs": []})");
  put("cost_file", "escaped_symbol",
      R"({"costs":[{"symbol":"EUR\u0055SD","commission_mode":"round_turn","commission_per_lot":1,)"
      R"("swap_long_per_lot_per_day":0,"swap_short_per_lot_per_day":0}]})");
  // Two rows whose symbols differ only in case.
  put("cost_file", "duplicate_rows", R"([[["EURUSD","rt",1,0,0],["eurusd","rt",2,0,0]]])");
  put("cost_file", "none_with_commission", R"([[["USDJPY","none",1,0,0]]])");
  put("cost_file", "unknown_field", "{\"costs\": [], \"extra\": 1}");
}

// One intent text reused inside command_args; it includes a negative timestamp and a negative
// auto_sl_points.
constexpr std::string_view kIntent =
    R"({"origin":"Helmdeck","client_request_id":1,"target_session_id":2,"observed_revision":3,)"
    R"("client_timestamp_msc":-4,"action":{"ArmOrderStaging":{"order_type":0,"mode":"Percent",)"
    R"("sizing_value":0.5,"auto_sl_points":-20}}})";

void command_args() {
  // Text seeds use selector 0 and the raw byte seed uses 1.
  const auto with = [](std::uint8_t first, std::string_view text) {
    return prefixed(first, Bytes(text.begin(), text.end()));
  };
  // fmt::format needs doubled braces for literal JSON braces; only the single {} takes kIntent.
  // The n value is one past u32 max.
  put("command_args", "intent_and_candidate",
      with(0, fmt::format(R"({{"intent":{},"candidate":{{"target_ticket":7,"is_sl":true,)"
                          R"("proposed_price":1.25}},"dir":"x","n":4294967296}})",
                          kIntent)));
  put("command_args", "positional",
      with(0, R"({"intent":["Chart",1,2,3,4,"ConcludeSession"],"candidate":[7,false,1],)"
              R"("list":["a","b"],"neg":-1,"big":18446744073709551615,"f":2.5,"t":null})"));
  put("command_args", "newtype_actions",
      with(0, R"([{"SetPlaybackState":"Playing"},{"SetSpeedMultiplier":16},"ContinueAsPractice",)"
              R"({"ConfirmPointerLevels":{"ticket":1,"confirmed_sl":null,"confirmed_tp":1.5}},)"
              R"({"SaveCheckpoint":{"checkpoint_name":"a\u0000b"}}])"));
  // Three raw bytes under selector 1.
  put("command_args", "bytes_payload", with(1, "\x01\x02\x03"));
}

void bridge_messages() {
  const auto with = [](std::uint8_t first, std::string_view text) {
    return prefixed(first, Bytes(text.begin(), text.end()));
  };
  put("bridge_message", "invoke_echo",
      with(0, R"({"kind":"invoke","id":1,"cmd":"echo","args":{"a":[1,2.5,"\u00e9"],"b":null}})"));
  put("bridge_message", "invoke_unknown", with(0, R"({"kind":"invoke","id":2,"cmd":"nope"})"));
  put("bridge_message", "listen", with(0, R"({"kind":"listen","id":3,"event":"sim://x"})"));
  put("bridge_message", "unlisten", with(0, R"({"kind":"unlisten","id":4,"event":"sim://x"})"));
  put("bridge_message", "no_id", with(0, R"({"kind":"invoke","cmd":"echo"})"));
  put("bridge_message", "not_json", with(0, "{\"kind\":"));
  // The binary seed is a 4-byte big-endian length, the JSON header and three trailing bytes; the
  // header is short enough that its length fits in the last length byte.
  const std::string header = R"({"kind":"invoke","id":5,"cmd":"echo"})";
  std::string binary = {0, 0, 0, static_cast<char>(header.size())};
  // The length 3 is passed so the leading NUL is kept; a plain C string would end before it.
  binary += header + std::string("\x00\xFF\x10", 3);
  put("bridge_message", "binary_echo", with(1, binary));
  // Only two bytes, shorter than the 4-byte length prefix itself.
  put("bridge_message", "binary_short", with(1, "\x00\x00"));
  // HTTP seeds use selector 2; {TOKEN} and {HOST} are written literally. They vary method, missing
  // token, upgrade headers and a body.
  put("bridge_message", "http_get",
      with(2, "GET /{TOKEN}/ui/index.html HTTP/1.1\r\nHost: {HOST}\r\n\r\n"));
  put("bridge_message", "http_head_missing",
      with(2, "HEAD /{TOKEN}/ui/none.js HTTP/1.0\r\nHost: {HOST}\r\n\r\n"));
  put("bridge_message", "http_no_token",
      with(2, "GET /ui/index.html HTTP/1.1\r\nHost: {HOST}\r\n\r\n"));
  put("bridge_message", "http_upgrade",
      with(2,
           "GET /{TOKEN}/bridge?window=fuzz HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n"));
  put("bridge_message", "http_post",
      with(2,
           "POST /{TOKEN}/ui/index.html HTTP/1.1\r\nHost: {HOST}\r\nOrigin: http://evil\r\n"
           "Content-Length: 3\r\n\r\nabc"));
}

// ---- pipe frames (first byte: the read size) ----

void pipe_frames() {
  namespace proto = velmora::protocol;
  // The lead byte feeds the pipe_frames harness, which reads in chunks of 1 + byte * 16: 255 gives
  // 4'081, 40 gives 641, 3 gives 49, and 0 and 1 give 1 and 17.
  const auto join = [](std::uint8_t read_size, std::initializer_list<Bytes> parts) {
    Bytes out{read_size};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Session 77 matches the LaunchAck and the list assemblies below, so all frames of one seed
  // belong to the same session.
  proto::SimWireState state;
  state.session_id = 77;
  state.bid = 1.0845;
  state.speed = 1;
  state.digits = 5;
  state.wire_version = 3;
  proto::TerminalInput pointer;
  // The input's time field carries a display key, not a clock value.
  pointer.time = static_cast<std::int64_t>(
      proto::display_key(proto::DisplayRole::StopLoss, proto::DisplayLayer::Editing, 9));
  pointer.value = 1.0812;
  pointer.kind = 1;
  pointer.flag = 1;
  proto::TerminalInput key;
  key.kind = 3;
  key.code = 66;
  const Bytes ack = proto::encode_frame(proto::LaunchAck{5, 77, 0, {1, 2, 3, 4}, ""});
  put("pipe_frames", "session_start",
      join(255, {ack, proto::encode_frame(state), proto::encode_frame(pointer),
                 proto::encode_frame(key), proto::encode_frame(proto::ExportAck{})}));
  // Garbage, headers of kinds the server skips, and telemetry whose text ends in "SZ".
  put("pipe_frames", "resync",
      join(0, {Bytes{0x01, 0x53, 0x53, 0x5A}, Bytes{0x53, 0x5A, 0x63, 0x00},
               *proto::encode_telemetry_frame("telemetry SZ"), Bytes{0x53, 0x5A, 0x03, 0x00},
               proto::encode_frame(state)}));
  // The same pointer input with a NaN value; the harness checks that every queued input is finite.
  pointer.value = std::numeric_limits<double>::quiet_NaN();
  put("pipe_frames", "nan_input", join(3, {proto::encode_frame(pointer), ack}));
  // Forty items, enough for the assembly to need more than one chunk frame.
  std::vector<proto::PositionItem> items(40, proto::PositionItem{1, 0, 1.1, 0, 1.0, 1.2, 0.1, 0});
  Bytes lists;
  for (const auto& f : proto::build_positions_assembly(77, 3, items, {}, 0)) {
    // Headers are built by hand here, the kind in the third byte after the two fixed bytes, then
    // the body.
    const Bytes frame = [&] {
      Bytes b{0x53, 0x5A, static_cast<std::uint8_t>(f.kind), 0x00};
      b.insert(b.end(), f.body.begin(), f.body.end());
      return b;
    }();
    lists.insert(lists.end(), frame.begin(), frame.end());
  }
  const std::vector<proto::DisplayItem> display(3, proto::DisplayItem{9, 1.0, 0, 0, 1, 0, "SL"});
  for (const auto& f : proto::build_display_list_assembly(77, 3, display)) {
    lists.insert(lists.end(), {0x53, 0x5A, static_cast<std::uint8_t>(f.kind), 0x00});
    lists.insert(lists.end(), f.body.begin(), f.body.end());
  }
  // Read size 641 splits these frames at points unrelated to frame bounds.
  put("pipe_frames", "list_transfers", join(40, {lists}));
  // A begin frame that claims four billion items.
  Bytes huge(lists.begin(), lists.begin() + 4 + proto::kPositionsFrameSize);
  // Offset 4 + 16 is 16 bytes into the first frame's body, past its 4-byte header.
  put_u32(huge, 4 + 16, 0xFFFFFFFFu);
  put("pipe_frames", "huge_total", join(255, {huge}));
  // A deals header that makes the intake wait for 28,692 bytes that do not all come.
  put("pipe_frames", "waiting_deals", join(1, {Bytes{0x53, 0x5A, 0x22, 0x00}, Bytes(300, 0x53)}));
}

// ---- the bridge library's inbound stream (program to terminal) ----

void ipc_inbound() {
  namespace proto = velmora::protocol;
  // Builds a frame from a chosen kind and any payload, so kinds and payloads can be paired freely.
  const auto frame = [](proto::FrameKind kind, const Bytes& payload) {
    Bytes out(4 + payload.size());
    proto::put_header(out.data(), kind);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
  };
  // Strips the 4-byte header from encode_frame's output, leaving the payload for frame to wrap
  // again.
  const auto body = [](const auto& record) {
    const Bytes f = proto::encode_frame(record);
    return Bytes(f.begin() + 4, f.end());
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Put between the positions frames below, so a list transfer is interleaved with other traffic.
  const Bytes keep_alive{0x53, 0x5A, 0x03, 0x00};

  proto::LaunchRequest launch;
  launch.request_id = 0x1234;
  launch.symbol = "EURUSD";
  proto::SymbolSpecMessage spec;
  spec.request_id = 0x1234;
  spec.digits = 5;
  // Snapshots are encoded into fixed-size buffers whose extent is part of the span type.
  Bytes deals(proto::kDealsSnapshotSize);
  const std::vector<proto::DealRow> rows(
      3, proto::DealRow{1, 2, 3, 4, 1.1, 1.2, 0.1, 5, 0, 1, "EURUSD"});
  proto::encode_deals_snapshot(77, 1, rows,
                               std::span<std::uint8_t, proto::kDealsSnapshotSize>(deals));
  Bytes calendar(proto::kCalendarSnapshotSize);
  proto::encode(proto::CalendarSnapshot{77, 2, 1, {{1'700'000'000'000, 3, 0xFF, "NFP"}}},
                std::span<std::uint8_t, proto::kCalendarSnapshotSize>(calendar));
  Bytes lists;
  const std::vector<proto::PositionItem> items(40,
                                               proto::PositionItem{1, 0, 1.1, 0, 1.0, 1.2, 0.1, 0});
  for (const auto& f : proto::build_positions_assembly(77, 3, items, {}, 0)) {
    // Each positions frame is followed by a keep-alive; the display frames below are not.
    lists = join({lists, frame(f.kind, Bytes(f.body.begin(), f.body.end())), keep_alive});
  }
  const std::vector<proto::DisplayItem> display(3, proto::DisplayItem{9, 1.0, 0, 0, 1, 0, "SL"});
  for (const auto& f : proto::build_display_list_assembly(77, 3, display)) {
    lists = join({lists, frame(f.kind, Bytes(f.body.begin(), f.body.end()))});
  }
  // One of each inbound kind in a single stream, ending with the list transfers.
  put("ipc_inbound", "every_kind",
      join({frame(proto::FrameKind::PipeCommand, body(proto::PipeCommand{77, 4, 0, 0, 0, 0})),
            frame(proto::FrameKind::SymbolSpecMessage, body(spec)),
            frame(proto::FrameKind::LaunchRequest, body(launch)),
            frame(proto::FrameKind::ExportRequest, body(proto::ExportRequest{})),
            frame(proto::FrameKind::DirectivePurge, body(proto::DirectivePurge{5})),
            frame(proto::FrameKind::DealsSnapshot, deals),
            frame(proto::FrameKind::CalendarSnapshot, calendar), lists}));
  // A wrong magic, a terminal kind with its payload, an unknown kind, two stray bytes.
  put("ipc_inbound", "resync",
      join({Bytes{0xAA, 0xBB, 0xCC, 0xDD}, frame(proto::FrameKind::SimWireState, Bytes(128, 0)),
            Bytes{0x53, 0x5A, 0x63, 0x00}, Bytes{0x01, 0x02},
            frame(proto::FrameKind::PipeCommand, body(proto::PipeCommand{})), Bytes{0x03, 0x04},
            frame(proto::FrameKind::PipeCommand, body(proto::PipeCommand{}))}));
  // Counts beyond what a frame carries, and a list that claims four billion items.
  Bytes many_deals = deals;
  // The counts are raised after encoding, so they exceed the rows the buffers carry.
  put_u32(many_deals, 12, 300);
  Bytes many_events = calendar;
  put_u32(many_events, 16, 60);
  put_u32(many_events, 20, 1);
  Bytes huge_list(lists.begin(), lists.end());
  put_u32(huge_list, 4 + 16, 0xFFFFFFFFu);
  // With each positions frame followed by a 4-byte keep-alive, frame one spans [0, 4+P) and frame
  // two [8+P, 12+2P), so this slice is exactly the second positions frame.
  Bytes wide_chunk(lists.begin() + 8 + proto::kPositionsFrameSize,
                   lists.begin() + 12 + 2 * proto::kPositionsFrameSize);
  // Offset 4 + 24 is 24 bytes into that frame's body; 33 goes there.
  put_u32(wide_chunk, 4 + 24, 33);
  put("ipc_inbound", "huge_counts",
      join({frame(proto::FrameKind::DealsSnapshot, many_deals),
            frame(proto::FrameKind::CalendarSnapshot, many_events), huge_list, wide_chunk}));
  // More commands than the queue keeps.
  Bytes flood;
  // 4'200 commands, each with its own first field i, so they are not all the same.
  for (std::uint64_t i = 0; i < 4200; ++i) {
    flood = join(
        {flood, frame(proto::FrameKind::PipeCommand, body(proto::PipeCommand{i, 1, 0, 0, 0, 0}))});
  }
  put("ipc_inbound", "flood", flood);
  // A deals frame that ends early.
  Bytes cut = frame(proto::FrameKind::DealsSnapshot, deals);
  // The first 1'000 bytes of the deals frame are kept.
  cut.resize(1000);
  put("ipc_inbound", "cut_frame", cut);
}

}  // namespace

int main(int argc, char** argv) {
  // The root is set before any writer runs, since every put builds its path from it.
  g_root = argc > 1 ? fs::path(argv[1]) : fs::path("fuzz/corpus");
  archive_streams();
  archive_blocks();
  archive_files();
  fx_tables();
  state_frames();
  json_texts();
  cost_files();
  command_args();
  bridge_messages();
  pipe_frames();
  ipc_inbound();
  std::printf("seed corpora written to %s\n", g_root.c_str());
  return 0;
}
