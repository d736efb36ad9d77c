/*
 * Tests the head checks behind staged installs. Server and Local build archives from the same
 * ticks, so equal days have byte-identical blocks, and head() narrows a file to its reserved head,
 * the header plus the day table. parse_archive_head validates a head. A plan_start_*_install call
 * turns a server head and ManifestFacts into a StagingPlan for a later start day.
 * check_plan_against_head verifies that plan and returns the staged head, which is followed by the
 * server bytes from first_block_offset. plan_seeded_rebuild maps the blocks of a local file onto
 * staged offsets.
 */
#include "archive/head_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/days.hpp"
#include "fixtures.hpp"

namespace velmora::archive {
namespace {

using namespace fixtures;  // NOLINT

constexpr std::uint32_t kF = 19'723;  // 2024-01-01

// A server archive over kF..kF+9 with blocks on the given day offsets.
struct Server {
  std::vector<std::uint8_t> file;
  ManifestFacts entry;
  Head head() const { return Head(file).first(reserved_head_len(kF)); }
};

Server make_server(std::vector<std::uint32_t> day_offsets, std::uint32_t start = kF,
                   std::uint32_t end = kF + 9) {
  std::vector<aw::WriterTick> ticks;
  for (std::uint32_t k : day_offsets) {
    // Two ticks per day, with a bid that depends on the offset, so each day's block differs.
    ticks.push_back(tick(kF + k, 100, 110'000 + static_cast<std::int32_t>(k), 110'005));
    ticks.push_back(tick(kF + k, 200, 110'001, 110'006));
  }
  aw::TickArchiveOptions o;
  o.start_day = start;
  o.end_day = end;
  Server s;
  s.file = aw::archive_from_ticks(ticks, o);
  s.entry.first_day = common::format_date(start);
  s.entry.bytes = s.file.size();
  s.entry.sha256 = "abc123";
  return s;
}

std::vector<std::uint8_t> bare_head(std::uint32_t magic, std::uint32_t start, std::uint32_t end,
                                    std::uint32_t version) {
  aw::ArchiveSpec s;
  s.magic = magic;
  s.start_day = start;
  s.end_day = end;
  s.version = version;
  return aw::build_archive(s);
}

std::string head_error(std::vector<std::uint8_t> bytes) {
  const auto h = parse_archive_head(bytes);
  return h ? "ok" : h.error();
}

TEST(ParseArchiveHead, ChecksInOrder) {
  // Checks run in order: truncated header (under 20 bytes), magic, version, start day, end day,
  // then table length. A one-day head at 47'846 is 20 + 8 = 28 bytes, and a head over 100..200 is
  // built at reserved_head_len(100). One byte less fails in both cases.
  auto tiny = bare_head(aw::kMagic, 47'846, 47'846, 2);
  EXPECT_EQ(tiny.size(), 28u);
  EXPECT_EQ(head_error(tiny), "ok");
  tiny.pop_back();
  EXPECT_EQ(head_error(tiny), "archive: truncated day index table");
  auto full = bare_head(aw::kMagic, 100, 200, 2);
  EXPECT_EQ(full.size(), reserved_head_len(100));
  EXPECT_EQ(head_error(full), "ok");
  full.pop_back();
  EXPECT_EQ(head_error(full), "archive: truncated day index table");
  auto h19 = bare_head(aw::kMagic, 5, 5, 2);
  h19.resize(19);
  EXPECT_EQ(head_error(h19), "archive: truncated header");
  EXPECT_EQ(head_error(bare_head(1, 5, 5, 2)), "archive: bad magic");
  EXPECT_EQ(head_error(bare_head(aw::kMagic, 5, 5, 7)),
            "archive: unsupported version 7 (expected 2)");
  EXPECT_EQ(head_error(bare_head(aw::kMagic, 0, 5, 2)),
            "archive: day index start day outside the representable window");
  // An end before the start and an end past 47'846 share one message.
  EXPECT_EQ(head_error(bare_head(aw::kMagic, 6, 5, 2)),
            "archive: day index end day outside the representable window");
  auto late = bare_head(aw::kMagic, 5, 47'847, 2);
  EXPECT_EQ(head_error(late), "archive: day index end day outside the representable window");
}

// The first populated day's block starts right after the reserved head, and an empty day reads 0.
// The table reaches kLastArchiveDay, and days before the start or after kLastArchiveDay fail as a
// truncated table.
TEST(ArchiveDayOffset, BoundedByTheHead) {
  const Server s = make_server({0, 3});
  EXPECT_EQ(*archive_day_offset(s.head(), kF, kF), reserved_head_len(kF));
  EXPECT_EQ(*archive_day_offset(s.head(), kF, kF + 1), 0u);
  EXPECT_EQ(archive_day_offset(s.head(), kF, kF - 1).error(), "archive: day index table truncated");
  EXPECT_EQ(archive_day_offset(s.head(), kF, kLastArchiveDay + 1).error(),
            "archive: day index table truncated");
  EXPECT_TRUE(archive_day_offset(s.head(), kF, kLastArchiveDay));
}

// Planning for the server's own start day changes nothing: the first block stays after the head,
// the length stays the file size, and the staged head equals the server head.
TEST(StagingPlans, IdentityPlanReproducesTheServerHead) {
  const Server s = make_server({0, 2, 5});
  const auto plan = plan_start_day_install(s.head(), s.entry, kF);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->first_block_offset, reserved_head_len(kF));
  EXPECT_EQ(plan->staged_len, s.file.size());
  EXPECT_EQ(plan->server_sha256, "abc123");
  const auto staged = check_plan_against_head(s.head(), *plan);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(std::equal(staged->begin(), staged->end(), s.head().begin(), s.head().end()));
}

// Start kF + 3 is empty, so the first block is day kF + 6's. The staged head is g =
// reserved_head_len(start) bytes, and the length is the server tail from block6 plus g. Each
// staged offset is the server offset minus block6 plus g, and the start day itself stays 0.
TEST(StagingPlans, StartInsideAGapKeepsTheGapEmpty) {
  const Server s = make_server({0, 6, 8});
  const std::uint32_t start = kF + 3;
  const auto plan = plan_start_day_install(s.head(), s.entry, start);
  ASSERT_TRUE(plan) << plan.error();
  const std::uint64_t block6 = *archive_day_offset(s.head(), kF, kF + 6);
  const std::uint64_t g = reserved_head_len(start);
  EXPECT_EQ(*plan, (StagingPlan{"abc123", s.file.size() - block6 + g, block6, start}));
  const auto staged = check_plan_against_head(s.head(), *plan);
  ASSERT_TRUE(staged);
  ASSERT_EQ(staged->size(), g);
  EXPECT_EQ(parse_archive_head(*staged)->start_day, start);
  EXPECT_EQ(*archive_day_offset(*staged, start, start), 0u);
  EXPECT_EQ(*archive_day_offset(*staged, start, kF + 6), g);
  const std::uint64_t block8 = *archive_day_offset(s.head(), kF, kF + 8);
  EXPECT_EQ(*archive_day_offset(*staged, start, kF + 8), block8 - block6 + g);
  // Staging file = staged head + server bytes from the first block: day 8 lands on its block.
  std::vector<std::uint8_t> staging = *staged;
  staging.insert(staging.end(), s.file.begin() + static_cast<std::ptrdiff_t>(block6), s.file.end());
  EXPECT_EQ(staging.size(), plan->staged_len);
  EXPECT_TRUE(std::equal(staging.begin() + static_cast<std::ptrdiff_t>(block8 - block6 + g),
                         staging.end(), s.file.begin() + static_cast<std::ptrdiff_t>(block8)));
}

TEST(StagingPlans, YearAndDayRefusals) {
  const Server s = make_server({0, 4});
  // A year before the archive's first year starts at the manifest's first day.
  const auto early = plan_start_year_install(s.head(), s.entry, 1999);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->start_day, kF);
  // The archive ends on 2024-01-10, so years 2025 and 10001 are refused. A day plan also refuses
  // kF - 1, kF + 5 with no populated day after it, and kF + 10 past the end day, using the year
  // message.
  EXPECT_EQ(plan_start_year_install(s.head(), s.entry, 2025).error(),
            "start year 2025 is later than the manifest last year; refusing to create anything");
  EXPECT_EQ(plan_start_year_install(s.head(), s.entry, 10001).error(),
            "start year 10001 is later than the manifest last year; refusing to create anything");
  EXPECT_EQ(plan_start_day_install(s.head(), s.entry, kF - 1).error(),
            "start day 19722 is earlier than the manifest first day; refusing");
  EXPECT_EQ(plan_start_day_install(s.head(), s.entry, kF + 5).error(),
            "start day 19728 has no populated day at or after its first day; refusing");
  EXPECT_EQ(plan_start_day_install(s.head(), s.entry, kF + 10).error(),
            "start day 19733 is later than the manifest last year; refusing to create anything");

  // A missing first_day and an unparsable one give the same message, for day plans as well as year
  // plans.
  ManifestFacts no_first = s.entry;
  no_first.first_day.reset();
  EXPECT_EQ(plan_start_year_install(s.head(), no_first, 2024).error(),
            "manifest first_day missing: start-year install requires manifest first day");
  ManifestFacts garbled = s.entry;
  garbled.first_day = "2024-13-01";
  EXPECT_EQ(plan_start_day_install(s.head(), garbled, kF).error(),
            "manifest first_day missing: start-year install requires manifest first day");
  // A first_day that disagrees with the head's start day is refused.
  ManifestFacts other = s.entry;
  other.first_day = "2024-01-02";
  EXPECT_EQ(plan_start_day_install(s.head(), other, kF + 1).error(),
            "archive: head start day does not match manifest first_day");
  ManifestFacts small = s.entry;
  small.bytes = reserved_head_len(kF);  // the first block would lie past the declared size
  EXPECT_EQ(plan_start_day_install(s.head(), small, kF).error(),
            "archive: day index first block offset outside the declared file");
}

// Each check on a plan runs in turn: a start outside the index, a first block that moved, and a
// staged length of head plus one byte. That length holds the start of day kF + 1's block but not
// day kF + 3's (19'726).
TEST(StagingPlans, PlanChecksAgainstTheHead) {
  const Server s = make_server({1, 3});
  auto plan = *plan_start_day_install(s.head(), s.entry, kF + 1);
  StagingPlan outside = plan;
  outside.start_day = kF + 10;
  EXPECT_EQ(check_plan_against_head(s.head(), outside).error(),
            "archive: plan start day outside the head's day index");
  StagingPlan moved = plan;
  moved.first_block_offset += 1;
  EXPECT_EQ(check_plan_against_head(s.head(), moved).error(),
            "archive: plan first block does not match the head's index");
  StagingPlan short_file = plan;
  short_file.staged_len = reserved_head_len(kF + 1) + 1;
  EXPECT_EQ(check_plan_against_head(s.head(), short_file).error(),
            "archive: day 19726 block lands past the staged file");
  // A table entry before the first block.
  auto file = s.file;
  // Table entries are 8-byte little-endian offsets starting at byte 20, one per day from kF, so
  // slot 3 at byte 44 is day kF + 3. It is set to one byte before the first block.
  const std::uint64_t at = 20 + 8 * std::uint64_t{3};
  const std::uint64_t early_offset = plan.first_block_offset - 1;
  for (int i = 0; i < 8; ++i) file[at + i] = static_cast<std::uint8_t>(early_offset >> (8 * i));
  EXPECT_EQ(check_plan_against_head(Head(file).first(reserved_head_len(kF)), plan).error(),
            "archive: day 19726 block offset is before the first block");
}

// The local archive: the same blocks as the server from a later start day.
struct Local {
  std::vector<std::uint8_t> file;
  // Unlike Server, head() narrows to the reserved head of the local start day.
  Head head() const { return Head(file).first(reserved_head_len(start)); }
  std::uint32_t start;
};

// Same ticks and end day as make_server, so a day's block has the server's bytes.
Local make_local(std::vector<std::uint32_t> day_offsets, std::uint32_t start) {
  std::vector<aw::WriterTick> ticks;
  for (std::uint32_t k : day_offsets) {
    ticks.push_back(tick(kF + k, 100, 110'000 + static_cast<std::int32_t>(k), 110'005));
    ticks.push_back(tick(kF + k, 200, 110'001, 110'006));
  }
  aw::TickArchiveOptions o;
  o.start_day = start;
  o.end_day = kF + 9;
  return Local{aw::archive_from_ticks(ticks, o), start};
}

// The server holds days 1, 2, 5 and 7, with the plan from kF + 1. The local file starts at kF + 4
// and holds days 5 and 7. Each local block yields one copy to its staged offset. The region runs
// from the plan's first block to the byte before the server's day 5 block, covering the days the
// local file lacks.
TEST(SeededRebuild, CopiesLocalBlocksToTheirServerPlaces) {
  const Server s = make_server({1, 2, 5, 7});
  const auto plan = *plan_start_day_install(s.head(), s.entry, kF + 1);
  const Local l = make_local({5, 7}, kF + 4);
  const auto r = plan_seeded_rebuild(l.head(), s.head(), s.entry, plan, l.file.size());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->copies.size(), 2u);
  const std::uint64_t server5 = *archive_day_offset(s.head(), kF, kF + 5);
  EXPECT_EQ(r->region_first, plan.first_block_offset);
  EXPECT_EQ(r->region_last, server5 - 1);
  const auto staged = *check_plan_against_head(s.head(), plan);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint32_t day = kF + (i == 0 ? 5 : 7);
    const BlockCopy& c = r->copies[i];
    EXPECT_EQ(c.source_offset, *archive_day_offset(l.head(), l.start, day));
    EXPECT_EQ(c.target_offset, *archive_day_offset(staged, plan.start_day, day));
    // The bytes copied are the server's bytes of that day (the last extent runs to the end).
    const std::uint64_t server_at = c.target_offset - staged.size() + plan.first_block_offset;
    EXPECT_TRUE(std::equal(l.file.begin() + static_cast<std::ptrdiff_t>(c.source_offset),
                           l.file.begin() + static_cast<std::ptrdiff_t>(c.source_offset + c.length),
                           s.file.begin() + static_cast<std::ptrdiff_t>(server_at)));
  }
  // The last copy runs to the end of the local file.
  EXPECT_EQ(r->copies[1].source_offset + r->copies[1].length, l.file.size());
}

TEST(SeededRebuild, Refusals) {
  const Server s = make_server({1, 2, 5, 7});
  const auto plan = *plan_start_day_install(s.head(), s.entry, kF + 1);
  const Local l = make_local({5, 7}, kF + 4);
  auto seeded = [&](Head local, const ManifestFacts& e, const StagingPlan& p, std::uint64_t len) {
    const auto r = plan_seeded_rebuild(local, s.head(), e, p, len);
    return r ? std::string("ok") : r.error();
  };
  ManifestFacts no_first = s.entry;
  no_first.first_day.reset();
  EXPECT_EQ(seeded(l.head(), no_first, plan, l.file.size()), "manifest first_day missing");
  ManifestFacts other = s.entry;
  other.first_day = "2024-01-05";
  EXPECT_EQ(seeded(l.head(), other, plan, l.file.size()),
            "archive: server head start day does not match manifest");
  StagingPlan late_plan = plan;
  late_plan.start_day = kF + 4;
  EXPECT_EQ(seeded(l.head(), s.entry, late_plan, l.file.size()),
            "archive: local does not start later than the plan");
  EXPECT_EQ(seeded(l.head(), s.entry, plan, reserved_head_len(l.start) - 1),
            "archive: local file shorter than its head");
  ManifestFacts small = s.entry;
  small.bytes = l.file.size() - 1;
  EXPECT_EQ(seeded(l.head(), small, plan, l.file.size()),
            "archive: local file larger than the manifest declares");

  const Local other_tail = [&] {
    Local x = make_local({5}, kF + 4);
    // Byte 8 holds the end day's low byte; kF + 8 and kF + 9 differ only in that byte.
    x.file[8] = static_cast<std::uint8_t>((kF + 8) & 0xFF);  // end day kF + 8
    return x;
  }();
  EXPECT_EQ(seeded(other_tail.head(), s.entry, plan, other_tail.file.size()),
            "archive: local end day differs from the server end day; a seeded rebuild needs the "
            "same tail");

  const Local empty = make_local({}, kF + 4);
  EXPECT_EQ(seeded(empty.head(), s.entry, plan, empty.file.size()),
            "archive: local has no populated block");
  const Local not_on_server = make_local({6, 7}, kF + 4);
  EXPECT_EQ(seeded(not_on_server.head(), s.entry, plan, not_on_server.file.size()),
            "archive: local day is not populated on the server");

  // Two local days with the same offset; a block beyond the file.
  Local same = l;
  const std::uint64_t off5 = *archive_day_offset(l.head(), l.start, kF + 5);
  // Slot 3 of the local table is day kF + 7. Pointing it at day 5's block makes the two extents
  // overlap.
  for (int i = 0; i < 8; ++i)
    same.file[20 + 8 * 3 + i] = static_cast<std::uint8_t>(off5 >> (8 * i));
  EXPECT_EQ(seeded(same.head(), s.entry, plan, same.file.size()),
            "archive: local block extent runs past EOF or overlaps");
  // A length of off5 + 1 leaves day 7's block offset past the end of the file.
  EXPECT_EQ(seeded(l.head(), s.entry, plan, off5 + 1),
            "archive: local block offset outside the file");

  // A plan whose first block lies after the local start day's server block.
  const auto later = *plan_start_day_install(s.head(), s.entry, kF + 6);
  StagingPlan before = later;
  before.start_day = kF + 3;
  EXPECT_EQ(seeded(l.head(), s.entry, before, l.file.size()),
            "archive: local first block precedes the plan first block");
}

// Per these cases, the year is the first argument's calendar year. starts_year holds for a 1
// January not before the second argument, or when both arguments are equal, and not otherwise. The
// two huge days with 0 do not start a year.
TEST(FirstDayOfYear, Cases) {
  const auto jan1_2020 = static_cast<std::uint32_t>(common::days_from_civil(2020, 1, 1));
  const auto mid = static_cast<std::uint32_t>(common::days_from_civil(2021, 6, 15));
  EXPECT_EQ(first_day_of_year(jan1_2020, jan1_2020 - 100), (YearStart{true, 2020}));
  EXPECT_EQ(first_day_of_year(mid, mid), (YearStart{true, 2021}));
  EXPECT_EQ(first_day_of_year(mid + 1, mid), (YearStart{false, 2021}));
  EXPECT_EQ(first_day_of_year(jan1_2020 + 1, 0), (YearStart{false, 2020}));
  EXPECT_EQ(first_day_of_year(mid, mid + 1), (YearStart{false, 2021}));
  EXPECT_FALSE(
      first_day_of_year(static_cast<std::uint32_t>(common::days_from_civil(10001, 1, 1)), 0)
          .starts_year);
  EXPECT_FALSE(first_day_of_year(1u << 31, 0).starts_year);
}

}  // namespace
}  // namespace velmora::archive
