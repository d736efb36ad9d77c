/*
 * Tests for opening tick archives and reading them by day. open_tick_archive_path checks the
 * header and the day index table in a fixed order and reports the first failure as a message.
 * read_archive_day, stream_archive_day and count_archive_ticks work from the table slots, and a
 * bad block empties only its own day. next_tick_after and last_tick_at_or_before search across
 * days, within a bounded run of empty days. make_tick_source wraps these calls and reopens the
 * file on each one. Archives are built from fixtures specs and written into a temporary directory.
 */
#include "archive/tick_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/tick_source.hpp"
#include "fixtures.hpp"

namespace velmora::archive {
namespace {

using namespace fixtures;  // NOLINT

// With no table slots, the output is just the 20-byte header, so each check can be aimed at by
// changing one field.
std::vector<std::uint8_t> header_bytes(std::uint32_t magic, std::uint32_t start, std::uint32_t end,
                                       std::uint32_t version) {
  aw::ArchiveSpec s;
  s.magic = magic;
  s.start_day = start;
  s.end_day = end;
  s.version = version;
  s.table_slots = 0;
  return aw::build_archive(s);
}

// Folds the result into either "opened" or the error message, so one string comparison covers both
// outcomes.
std::string open_error(const std::filesystem::path& p) {
  auto a = open_tick_archive_path(p);
  return a ? std::string("opened") : a.error().message;
}

// Each case breaks one check and leaves the earlier ones passing, so the message shows which check
// runs first. A one-day range (5..5) needs one 8-byte slot: 20 bytes fails and 28 bytes opens.
TEST(OpenTickArchive, HeadChecksInOrder) {
  TempDir dir;
  auto short19 = header_bytes(aw::kMagic, 5, 5, 2);
  short19.resize(19);
  auto table_short = header_bytes(aw::kMagic, 5, 5, 2);  // exactly 20 bytes
  auto table_ok = table_short;
  table_ok.resize(28, 0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"19 bytes", short19, "archive: truncated header"},
      {"bad magic", header_bytes(0x4B4C455A, 5, 5, 2), "archive: bad magic"},
      {"version 3", header_bytes(aw::kMagic, 5, 5, 3),
       "archive: unsupported version 3 (expected 2)"},
      {"end before start", header_bytes(aw::kMagic, 5, 4, 2), "archive: end_day < start_day"},
      {"range too large", header_bytes(aw::kMagic, 1, 1'000'001, 2),
       "archive: day range implausibly large"},
      {"table missing", table_short, "archive: truncated day index table"},
      {"table of one slot", table_ok, "opened"},
      {"start day 0 opens",
       [] {
         auto b = header_bytes(aw::kMagic, 0, 0, 2);
         b.resize(28, 0);
         return b;
       }(),
       "opened"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_error(dir.write("a.zelk", c.bytes)), c.error) << c.name;
  }
  // A missing file reports the OS text and the NotFound kind, not an archive message.
  const auto missing = open_tick_archive_path(dir.path() / "missing.zelk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind, ArchiveErrorKind::NotFound);
}

// Days 100..104: ticks on 100, 101 and 103; a 6-day table with a block on day 105 after end.
class SmallArchive : public ::testing::Test {
 protected:
  // Days 100..104 come from the ticks. A block is then placed on day 105, outside the span.
  void SetUp() override {
    aw::TickArchiveOptions o;
    o.start_day = 100;
    o.end_day = 104;
    spec_ = aw::spec_from_ticks(ticks(), o);
    // A block after end_day that the reader must ignore whatever its slot says.
    const auto stream = aw::encode_tick_stream(std::vector<aw::WriterTick>{tick(105, 1, 1, 1)});
    spec_.blocks[105] = aw::build_day_block(stream, 1);
    path_ = dir_.write("sim_ticks_EURUSD.zelk", aw::build_archive(spec_));
  }
  // The second argument is the second of the day. Two ticks in second 10 of day 100 get 10,000 and
  // 10,001 ms, and prices use scale 1e5, e.g. 110,001 gives 1.10001.
  static std::vector<aw::WriterTick> ticks() {
    return {tick(100, 10, 110'000, 110'010),     tick(100, 10, 110'001, 110'010),
            tick(100, 20, 110'002, 110'012),     tick(101, 0, 110'100, 110'110),
            tick(101, 86'399, 110'200, 110'210), tick(103, 5, 110'300, 110'301)};
  }
  // The archive is moved out of the result, so each test gets its own copy.
  TickArchive open() {
    auto a = open_tick_archive_path(path_);
    EXPECT_TRUE(a) << a.error().message;
    return std::move(*a);
  }
  TempDir dir_;
  aw::ArchiveSpec spec_;
  std::filesystem::path path_;
};

// The table has 5 entries, one per day 100..104, even though the spec set a slot for 105. A
// reversed range (5, 3) counts nothing.
TEST_F(SmallArchive, ReadsDaysAndIgnoresSlotsOutsideTheSpan) {
  const TickArchive a = open();
  EXPECT_EQ(a.day_table.size(), 5u);
  const auto d100 = read_archive_day(a, 100);
  ASSERT_EQ(d100.size(), 3u);
  EXPECT_EQ(d100[1].time_msc, 100 * kDayMs + 10'001);
  EXPECT_EQ(d100[1].bid, 1.10001);
  EXPECT_EQ(d100[2].ask, 1.10012);
  EXPECT_TRUE(read_archive_day(a, 102).empty());  // zero slot
  EXPECT_TRUE(read_archive_day(a, 99).empty());
  EXPECT_TRUE(read_archive_day(a, 105).empty());  // after end_day, slot set
  EXPECT_EQ(count_archive_ticks(a, 0, UINT32_MAX), 6u);
  EXPECT_EQ(count_archive_ticks(a, 5, 3), 0u);
  EXPECT_EQ(count_archive_ticks(a, 101, 101), 2u);
}

// next_tick_after is strict: a tick at exactly the given time is skipped. It moves forward over
// the rest of a day and over empty days.
TEST_F(SmallArchive, NextTickAfter) {
  const TickArchive a = open();
  const auto first = next_tick_after(a, -1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time_msc, 100 * kDayMs + 10'000);
  // Equal time: the next later tick, not that one.
  EXPECT_EQ(next_tick_after(a, 100 * kDayMs + 10'000)->time_msc, 100 * kDayMs + 10'001);
  // Across the rest of day 100 into 101.
  EXPECT_EQ(next_tick_after(a, 100 * kDayMs + 20'000)->time_msc, 101 * kDayMs);
  // Across the empty day 102.
  EXPECT_EQ(next_tick_after(a, 101 * kDayMs + 86'399'000)->time_msc, 103 * kDayMs + 5'000);
  // Nothing lies after day 103's only tick, and INT64_MAX finds nothing at all.
  EXPECT_FALSE(next_tick_after(a, 103 * kDayMs + 5'000));
  EXPECT_FALSE(next_tick_after(a, INT64_MAX));
}

// last_tick_at_or_before includes a tick at exactly the given time. Before the first tick, and for
// negative times, it finds nothing.
TEST_F(SmallArchive, LastTickAtOrBefore) {
  const TickArchive a = open();
  EXPECT_FALSE(last_tick_at_or_before(a, 100 * kDayMs + 9'999));
  EXPECT_FALSE(last_tick_at_or_before(a, -5));
  // At a tick's time: that tick.
  const auto at = last_tick_at_or_before(a, 100 * kDayMs + 10'000);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->bid, 1.1);
  // Before the first tick of day 103: the last tick of day 101 (day 102 is empty).
  EXPECT_EQ(last_tick_at_or_before(a, 103 * kDayMs + 4'999)->bid, 1.102);
  EXPECT_EQ(last_tick_at_or_before(a, INT64_MAX)->bid, 1.103);
}

// Ticks i = 999 and i = 1000 both land on 7,999 ms because of the millisecond cap. The later one
// in stream order wins, with bid 100 + 1000.
TEST(TickLookups, EqualTimesAndLongEmptyRuns) {
  TempDir dir;
  // Day 1000 holds 1,001 ticks in one second (the last two share 999 ms); day 1401 one tick.
  std::vector<aw::WriterTick> t;
  for (int i = 0; i <= 1000; ++i) t.push_back(tick(1000, 7, 100 + i, 200));
  t.push_back(tick(1401, 0, 5, 6));
  const auto p = dir.write("a.zelk", aw::archive_from_ticks(t));
  auto a = open_tick_archive_path(p);
  ASSERT_TRUE(a);
  const std::int64_t last_ms = 1000 * kDayMs + 7'999;
  const auto last = last_tick_at_or_before(*a, last_ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bid, 1100.0 / 1e5);  // the last of the equal-time ticks in stream order
  // 400 empty days after day 1000: none, although day 1401 has a tick.
  EXPECT_FALSE(next_tick_after(*a, last_ms));
  EXPECT_TRUE(next_tick_after(*a, 1040 * kDayMs));
  // And backwards from day 1401 minus a moment: 400 empty days before it.
  EXPECT_FALSE(last_tick_at_or_before(*a, 1401 * kDayMs - 1));
  EXPECT_TRUE(last_tick_at_or_before(*a, 1360 * kDayMs));
}

// Only day 11's block is altered, and days 10 and 12 must still yield their one tick. The CRC and
// tick_count fields do not affect decoding. Size limits (32 MiB raw, 64 MiB compressed, where
// 67,108,865 = 2^26 + 1), exact inflated length and a valid stream all do.
TEST(ReadArchiveDay, BadBlocksEmptyOnlyTheirDay) {
  TempDir dir;
  const std::vector<aw::WriterTick> one = {tick(0, 1, 100, 101)};
  const auto stream = aw::encode_tick_stream(one);
  const std::vector<std::uint8_t> raw(stream.begin(), stream.end());
  struct Case {
    const char* name;
    aw::BlockOptions options;
    std::size_t ticks;
  };
  const std::vector<Case> cases = {
      {"valid", {}, 1},
      {"CRC mismatch is not checked here", aw::BlockOptions::with_crc32(0x12345678u), 1},
      {"tick_count is not checked here", aw::BlockOptions::with_tick_count(0xFFFFFFFFu), 1},
      {"raw_len over 32 MiB", aw::BlockOptions::with_raw_len(33'554'433), 0},
      {"comp_len over 64 MiB", aw::BlockOptions::with_comp_len(67'108'865), 0},
      {"raw_len one short",
       aw::BlockOptions::with_raw_len(static_cast<std::uint32_t>(raw.size() - 1)), 0},
      {"raw_len one long",
       aw::BlockOptions::with_raw_len(static_cast<std::uint32_t>(raw.size() + 1)), 0},
      {"garbage payload", aw::BlockOptions::with_payload(std::vector<std::uint8_t>{1, 2, 3, 4}), 0},
  };
  for (const Case& c : cases) {
    aw::ArchiveSpec s;
    s.start_day = 10;
    s.end_day = 12;
    s.blocks[10] = aw::build_day_block(raw, 1);
    s.blocks[11] = aw::build_day_block(raw, 1, c.options);
    s.blocks[12] = aw::build_day_block(raw, 1);
    auto a = open_tick_archive_path(dir.write("b.zelk", aw::build_archive(s)));
    ASSERT_TRUE(a);
    EXPECT_EQ(read_archive_day(*a, 11).size(), c.ticks) << c.name;
    EXPECT_EQ(read_archive_day(*a, 10).size(), 1u) << c.name;
    EXPECT_EQ(read_archive_day(*a, 12).size(), 1u) << c.name;
  }

  // The last block reaching one byte past the end of the file; a slot beyond the file.
  aw::ArchiveSpec s;
  s.start_day = 10;
  s.end_day = 12;
  s.blocks[10] = aw::build_day_block(raw, 1);
  s.blocks[11] = aw::build_day_block(raw, 1, aw::BlockOptions::with_comp_len(0));
  s.blocks[12] = aw::build_day_block(raw, 1);
  // Day 11's slot points far past the end of the file. Dropping the last byte leaves day 12's
  // block one byte short.
  s.slot_overrides[11] = 1ull << 40;
  auto bytes = aw::build_archive(s);
  bytes.pop_back();
  auto a = open_tick_archive_path(dir.write("c.zelk", bytes));
  ASSERT_TRUE(a);
  EXPECT_TRUE(read_archive_day(*a, 12).empty());
  EXPECT_TRUE(read_archive_day(*a, 11).empty());
  EXPECT_EQ(read_archive_day(*a, 10).size(), 1u);
  // Counting: the day failing its checks adds nothing, its neighbours still count.
  EXPECT_EQ(count_archive_ticks(*a, 10, 12), 1u);
}

// inflate_file_block has two layers of result. The outer error is an I/O failure. The inner empty
// value is a block that does not inflate to exactly raw_len. 200,000 xorshift bytes barely
// compress, so the payload is large.
TEST(InflateFileBlock, ReadsWholeOrInStepsWithTheSameChecks) {
  TempDir dir;
  // Incompressible bytes: the payload spans several 32 KiB steps.
  std::vector<std::uint8_t> raw(200'000);
  std::uint64_t x = 88'172'645'463'325'252ull;
  for (auto& b : raw) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  const auto z = aw::zlib_compress(raw);
  // Padding after the stream lifts comp_len past what any encoder makes: the stepped path.
  auto padded = [](std::vector<std::uint8_t> p) {
    p.resize(p.size() + 100'000, 0xEE);
    return p;
  };
  auto with = [&](std::vector<std::uint8_t> payload, std::optional<std::uint32_t> raw_len = {}) {
    aw::BlockOptions o;
    o.payload = std::move(payload);
    o.raw_len = raw_len;
    return aw::build_day_block(raw, 0, o);
  };
  auto corrupt = z;
  corrupt.back() ^= 0xFF;  // Adler-32 no longer matches
  // A stream that never ends: empty stored blocks, none of them final.
  std::vector<std::uint8_t> endless = {0x78, 0x01};
  for (int i = 0; i < 50; ++i) endless.insert(endless.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
  const auto n = static_cast<std::uint32_t>(raw.size());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    bool inflates;
  };
  const std::vector<Case> cases = {
      {"whole payload", with(z), true},
      {"stepped payload", with(padded(z)), true},
      {"stepped, inflates to raw_len + 1", with(padded(z), n - 1), false},
      {"stepped, inflates to raw_len - 1", with(padded(z), n + 1), false},
      {"stepped, corrupt stream", with(padded(corrupt)), false},
      {"stepped, the stream never ends", with(endless, 1), false},
      {"raw_len over 32 MiB", with(z, 33'554'433), false},
  };
  for (const Case& c : cases) {
    const auto p = dir.write("block.bin", c.block);
    auto file = open_archive_file(p);
    ASSERT_TRUE(file);
    const auto got = inflate_file_block(*file, 0, parse_block_header(c.block.data()));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->has_value(), c.inflates) << c.name;
    if (c.inflates && got->has_value()) {
      EXPECT_TRUE(**got == raw) << c.name;
    }
  }

  // The file ends inside the stream; a read that fails is an error.
  auto cut = with(padded(z));
  cut.resize(16 + z.size() / 2);
  auto file = open_archive_file(dir.write("cut.bin", cut));
  ASSERT_TRUE(file);
  const auto short_file = inflate_file_block(*file, 0, parse_block_header(with(padded(z)).data()));
  ASSERT_TRUE(short_file);
  EXPECT_FALSE(*short_file);
  // A directory opens, but reading from it fails, which surfaces as the outer error with the OS
  // text.
  auto folder = open_archive_file(dir.path());
  ASSERT_TRUE(folder);
  const auto failed = inflate_file_block(*folder, 0, parse_block_header(cut.data()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Is a directory (os error 21)");
}

// Each {0x00, 0x00} entry is a zero bid delta, so 400,000 ticks fit in about 800 KB. Delivery in
// chunks of 4,096 must cover every tick without building the whole day at once.
TEST(ReadArchiveDay, HostileDayStreamsInBoundedChunks) {
  TempDir dir;
  // 400,000 ticks in 2-byte entries, claiming four billion ticks in the header.
  aw::StreamBuilder b;
  b.entry(0xC0, {3600, 100});
  for (int i = 1; i < 400'000; ++i) b.raw({0x00, 0x00});
  aw::ArchiveSpec s;
  s.start_day = 0;
  s.end_day = 0;
  s.blocks[0] = aw::build_day_block(b.bytes(), 0, aw::BlockOptions::with_tick_count(0xFFFFFFFFu));
  auto a = open_tick_archive_path(dir.write("h.zelk", aw::build_archive(s)));
  ASSERT_TRUE(a);
  std::size_t total = 0;
  std::size_t biggest = 0;
  stream_archive_day(*a, 0, 4096, [&](std::span<const TickRecord> c) {
    total += c.size();
    biggest = std::max(biggest, c.size());
    return true;
  });
  EXPECT_EQ(total, 400'000u);
  EXPECT_EQ(biggest, 4096u);
  // Counting reads the header's tick_count without decoding, so the claimed 0xFFFFFFFF is returned
  // as is.
  EXPECT_EQ(count_archive_ticks(*a, 0, 0), 0xFFFFFFFFu);  // the claim, as the header says
}

// With one digit, prices divide by 10, e.g. bid 14 gives 1.4. Day 22 has ticks at 1,000 and 2,000
// ms. The lookup at 1,500 ms finds the first, and next_after from day 20's own tick time skips
// that tick and also lands on it.
TEST(TickSource, OperationsReopenTheFile) {
  TempDir dir;
  const std::vector<aw::WriterTick> t = {tick(20, 1, 10, 11), tick(22, 1, 12, 13),
                                         tick(22, 2, 14, 15)};
  aw::TickArchiveOptions one_digit;
  one_digit.digits = 1;
  const auto p = dir.write("s.zelk", aw::archive_from_ticks(t, one_digit));
  const auto src = make_tick_source(p);
  EXPECT_TRUE(src->read_days(3, 2)->empty());
  const auto all = src->read_days(0, UINT32_MAX);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].bid, 1.4);
  EXPECT_EQ(src->read_days(21, 22)->size(), 2u);
  EXPECT_EQ(*src->count_ticks(0, 21), 1u);
  EXPECT_EQ((*src->last_at_or_before(22 * kDayMs + 1'500))->bid, 1.2);
  EXPECT_EQ((*src->next_after(20 * kDayMs + 1'000))->bid, 1.2);
  EXPECT_FALSE(*src->next_after(22 * kDayMs + 2'000));

  // Every operation on an unopenable path returns the same message, prefixed with "tick source
  // cannot open" and the path.
  const auto missing = make_tick_source(dir.path() / "gone.zelk");
  const std::string prefix = "tick source cannot open " + (dir.path() / "gone.zelk").string() +
                             ": No such file or directory (os error 2)";
  EXPECT_EQ(missing->read_days(0, 1).error(), prefix);
  EXPECT_EQ(missing->count_ticks(0, 1).error(), prefix);
  EXPECT_EQ(missing->last_at_or_before(0).error(), prefix);
  EXPECT_EQ(missing->next_after(0).error(), prefix);
  // Three bytes are shorter than the header, so the archive's own message ends the error.
  const auto bad = make_tick_source(dir.write("bad.zelk", {1, 2, 3}));
  EXPECT_THAT(bad->count_ticks(0, 1).error(), ::testing::EndsWith(": archive: truncated header"));
}

// Days are whole multiples of kDayMs counted from 0. Negative times clamp to day 0, and INT64_MAX
// / kDayMs exceeds the 32-bit range here, so it clamps to UINT32_MAX.
TEST(ArchiveDayOfMs, ClampsToU32) {
  EXPECT_EQ(archive_day_of_ms(-1), 0u);
  EXPECT_EQ(archive_day_of_ms(kDayMs - 1), 0u);
  EXPECT_EQ(archive_day_of_ms(kDayMs), 1u);
  EXPECT_EQ(archive_day_of_ms(INT64_MAX), UINT32_MAX);
}

}  // namespace
}  // namespace velmora::archive
