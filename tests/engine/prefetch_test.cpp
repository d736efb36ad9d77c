#include "engine/prefetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

#include "archive_writer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::engine {
namespace {

namespace aw = velmora::archive_writer;

constexpr std::uint32_t kDay = 19'000;
constexpr std::int64_t kDayMs = 86'400'000;
// Generous: a loaded CI machine may be slow, but a thread that works ends long before this.
constexpr auto kPatience = std::chrono::seconds(30);
// Long enough for several 50 ms polls, to show that a waiting thread sends nothing.
constexpr auto kQuietSpell = std::chrono::milliseconds(300);

std::int64_t start_of(std::uint32_t day) {
  return std::int64_t{day} * kDayMs;
}

// `count` ticks spread over `day` (one per second from midnight).
std::vector<aw::WriterTick> day_ticks(std::uint32_t day, std::uint32_t count) {
  std::vector<aw::WriterTick> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    out.push_back({day * 86'400 + i, 110'000 + static_cast<std::int32_t>(i % 50), 110'010});
  }
  return out;
}

// Archive files written by the archive writer into a scratch folder.
class Archives {
 public:
  // `days` maps a day to its tick count; the archive's range is start..end.
  archive::TickArchive open(const std::map<std::uint32_t, std::uint32_t>& days, std::uint32_t start,
                            std::uint32_t end) {
    std::vector<aw::WriterTick> ticks;
    for (const auto& [day, count] : days) {
      const auto list =
          count > 100'000 ? aw::synthetic_fx_day(day, count, day) : day_ticks(day, count);
      ticks.insert(ticks.end(), list.begin(), list.end());
    }
    return open_ticks(ticks, start, end);
  }

  archive::TickArchive open_ticks(const std::vector<aw::WriterTick>& ticks, std::uint32_t start,
                                  std::uint32_t end) {
    aw::TickArchiveOptions options;
    options.start_day = start;
    options.end_day = end;
    const auto path = dir_.path() / ("a" + std::to_string(files_++) + ".tkz");
    EXPECT_TRUE(aw::write_file(path, aw::archive_from_ticks(ticks, options)));
    auto archive = archive::open_tick_archive_path(path);
    EXPECT_TRUE(archive) << archive.error().message;
    return std::move(*archive);
  }

 private:
  velmora::testing::TempDir dir_{"prefetch"};
  int files_ = 0;
};

// What one queue message says, for comparing whole sequences.
struct Seen {
  bool end = false;
  std::uint32_t day = 0;
  std::size_t ticks = 0;
  std::uint64_t epoch = 0;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    if (s.end) return os << "end(epoch " << s.epoch << ")";
    return os << "day " << s.day << " x" << s.ticks << " (epoch " << s.epoch << ")";
  }
};
Seen chunk(std::uint32_t day, std::size_t ticks, std::uint64_t epoch) {
  return {false, day, ticks, epoch};
}
Seen end_of_range(std::uint64_t epoch) {
  return {true, 0, 0, epoch};
}

// Runs the prefetch thread on a thread of the test and holds the engine's receiving end.
class Prefetch {
 public:
  Prefetch() : cells(std::make_shared<PrefetchCells>()) {}
  ~Prefetch() {
    receiver_ = {};
    if (thread_.joinable()) {
      if (wait_ended()) {
        thread_.join();
      } else {
        ADD_FAILURE() << "the prefetch thread did not end after its receiver closed";
        thread_.detach();
      }
    }
  }

  void start(archive::TickArchive archive, std::uint32_t first, std::uint32_t last,
             std::size_t capacity = kPrefetchQueueSlots) {
    auto [tx, rx] = common::make_channel<PrefetchChunk>(capacity);
    receiver_ = std::move(rx);
    PrefetchStart s{std::move(archive), cells, std::move(tx), first, last};
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    thread_ = std::thread([s = std::move(s), done]() mutable {
      tick_prefetch_thread(std::move(s));
      done->set_value();
    });
  }

  // The next message; fails the test when none comes.
  PrefetchChunk next_message() {
    auto got = receiver_.blocking_receive_for(kPatience);
    if (!got) {
      ADD_FAILURE() << "no prefetch message arrived";
      return PrefetchEnd{UINT64_MAX};
    }
    return std::move(*got);
  }

  Seen next() {
    const PrefetchChunk message = next_message();
    if (const auto* end = std::get_if<PrefetchEnd>(&message)) return end_of_range(end->epoch);
    const auto& ticks = std::get<PrefetchTicks>(message);
    if (ticks.ticks.empty()) return chunk(0, 0, ticks.epoch);
    const std::uint32_t day = ticks.ticks.front().second / 86'400;
    for (const auto& t : ticks.ticks) {
      EXPECT_EQ(t.second / 86'400, day) << "a chunk mixes two days";
    }
    return chunk(day, ticks.ticks.size(), ticks.epoch);
  }

  // Messages up to and including the first end-of-range message.
  std::vector<Seen> until_end() {
    std::vector<Seen> out;
    do {
      out.push_back(next());
    } while (!out.back().end && out.size() < 10'000);
    return out;
  }

  // True when nothing arrives for a spell of several polls.
  bool stays_quiet() {
    std::this_thread::sleep_for(kQuietSpell);
    auto got = receiver_.try_receive();
    return !got && got.error() == common::ReceiveFailure::Empty;
  }

  void close_receiver() { receiver_ = {}; }
  bool wait_ended() { return ended_.wait_for(kPatience) == std::future_status::ready; }

  // The engine's side of a rewind: restart day first, then the epoch.
  void rewind_to(std::uint32_t day) {
    cells->restart_day.store(day);
    cells->prefetch_epoch.fetch_add(1);
  }

  std::shared_ptr<PrefetchCells> cells;

 private:
  common::Receiver<PrefetchChunk> receiver_;
  std::future<void> ended_;
  std::thread thread_;
};

TEST(ArchiveDayOf, FloorsMillisecondsAndClampsToTheDayRange) {
  struct Case {
    std::int64_t ms;
    std::uint32_t day;
  };
  const Case cases[] = {
      {-1, 0},
      {INT64_MIN, 0},
      {0, 0},
      {kDayMs - 1, 0},
      {kDayMs, 1},
      {std::int64_t{UINT32_MAX} * kDayMs + kDayMs - 1, UINT32_MAX},
      {(std::int64_t{UINT32_MAX} + 1) * kDayMs, UINT32_MAX},
      {INT64_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_day_of(c.ms), c.day) << c.ms;
}

TEST(TickPrefetch, RangeWithoutArchiveDaysSendsOnlyTheEndOfRange) {
  Archives archives;
  struct Case {
    const char* name;
    std::uint32_t first;
    std::uint32_t last;
  };
  // The archive spans kDay+2..kDay+10 with ticks on kDay+6 only.
  const Case cases[] = {
      {"before the archive", kDay, kDay + 1},
      {"absent days inside the archive", kDay + 2, kDay + 5},
      {"partly before, then absent", kDay, kDay + 5},
      {"after the archive", kDay + 11, kDay + 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prefetch p;
    p.cells->prefetch_epoch = 5;
    p.cells->published_sim_time = start_of(kDay);
    p.start(archives.open({{kDay + 6, 3}}, kDay + 2, kDay + 10), c.first, c.last);
    EXPECT_EQ(p.until_end(), std::vector<Seen>{end_of_range(5)});
  }
}

TEST(TickPrefetch, ReadsThirtyDaysAheadOfTheReplayDayAndNoFurther) {
  Archives archives;
  std::map<std::uint32_t, std::uint32_t> days;
  for (std::uint32_t d = kDay; d <= kDay + 40; ++d) days[d] = 3;
  Prefetch p;
  p.cells->published_sim_time = start_of(kDay) + 5 * 3'600'000;
  // Room for the whole range, so only the look-ahead can hold the thread back.
  p.start(archives.open(days, kDay, kDay + 40), kDay, kDay + 40, 64);
  for (std::uint32_t d = kDay; d <= kDay + 30; ++d) EXPECT_EQ(p.next(), chunk(d, 3, 0));
  EXPECT_TRUE(p.stays_quiet()) << "day D + 31 was read with the clock on day D";

  p.cells->published_sim_time = start_of(kDay + 1);
  EXPECT_EQ(p.next(), chunk(kDay + 31, 3, 0));
  EXPECT_TRUE(p.stays_quiet()) << "day D + 32 was read with the clock on day D + 1";
}

// The clock moves only on ticks it has: past an empty stretch longer than the look-ahead the
// next day with data must still be read, or the replay stands still for good.
TEST(TickPrefetch, AnEmptyStretchLongerThanTheLookAheadIsReadAcross) {
  Archives archives;
  Prefetch p;
  p.cells->published_sim_time = start_of(kDay) + 5 * 3'600'000;
  // A window that opens 40 days before the first tick, and a 40-day gap after two days.
  p.start(archives.open({{kDay + 40, 3}, {kDay + 41, 3}, {kDay + 82, 3}, {kDay + 83, 3}}, kDay,
                        kDay + 90),
          kDay, kDay + 90, 64);
  EXPECT_EQ(p.next(), chunk(kDay + 40, 3, 0));
  // With data now between the clock and the next day, the look-ahead holds as before.
  EXPECT_TRUE(p.stays_quiet()) << "day D + 41 was read with the clock on day D";

  p.cells->published_sim_time = start_of(kDay + 40);
  EXPECT_EQ(p.next(), chunk(kDay + 41, 3, 0));
  EXPECT_TRUE(p.stays_quiet()) << "day D + 83 was read with day D + 82 still unplayed";

  p.cells->published_sim_time = start_of(kDay + 41) + 1'000;  // the clock at the gap
  EXPECT_EQ(p.next(), chunk(kDay + 82, 3, 0));
  EXPECT_TRUE(p.stays_quiet());
  p.cells->published_sim_time = start_of(kDay + 82);
  EXPECT_EQ(p.until_end(), (std::vector<Seen>{chunk(kDay + 83, 3, 0), end_of_range(0)}));
}

TEST(TickPrefetch, ClockBefore1970AllowsDaysUpToThirty) {
  Archives archives;
  Prefetch p;
  p.cells->published_sim_time = -5'000;
  p.start(archives.open({{28, 2}, {30, 2}, {31, 2}}, 0, 40), 0, 40);
  EXPECT_EQ(p.next(), chunk(28, 2, 0));
  EXPECT_EQ(p.next(), chunk(30, 2, 0));
  EXPECT_TRUE(p.stays_quiet());
}

TEST(TickPrefetch, LongDayArrivesInChunksInDayOrderUnderOneEpoch) {
  Archives archives;
  const std::map<std::uint32_t, std::uint32_t> days = {{kDay, 150'000}, {kDay + 1, 10}};
  Prefetch p;
  p.cells->prefetch_epoch = 3;
  p.cells->published_sim_time = start_of(kDay);
  p.start(archives.open(days, kDay, kDay + 1), kDay, kDay + 1);

  std::vector<archive::TickRecord> received;
  std::vector<Seen> seen;
  for (;;) {
    const PrefetchChunk message = p.next_message();
    if (const auto* end = std::get_if<PrefetchEnd>(&message)) {
      seen.push_back(end_of_range(end->epoch));
      break;
    }
    const auto& ticks = std::get<PrefetchTicks>(message);
    seen.push_back(chunk(ticks.ticks.front().second / 86'400, ticks.ticks.size(), ticks.epoch));
    if (seen.back().day == kDay) {
      received.insert(received.end(), ticks.ticks.begin(), ticks.ticks.end());
    }
  }
  const std::vector<Seen> expected = {chunk(kDay, 65'536, 3), chunk(kDay, 65'536, 3),
                                      chunk(kDay, 18'928, 3), chunk(kDay + 1, 10, 3),
                                      end_of_range(3)};
  EXPECT_EQ(seen, expected);
  // The chunks together are the day exactly as the reader decodes it.
  const auto whole = archive::read_archive_day(archives.open(days, kDay, kDay + 1), kDay);
  ASSERT_EQ(whole.size(), 150'000u);
  EXPECT_TRUE(received == whole);
}

TEST(TickPrefetch, FullTickBufferHoldsReadingBack) {
  Archives archives;
  Prefetch p;
  p.cells->published_sim_time = start_of(kDay);
  p.cells->buffered_ticks = kTickBufferLimit;
  p.start(archives.open({{kDay, 4}}, kDay, kDay), kDay, kDay);
  EXPECT_TRUE(p.stays_quiet()) << "a day was read with the buffer at its limit";

  p.cells->buffered_ticks = kTickBufferLimit - 1;
  EXPECT_EQ(p.until_end(), (std::vector<Seen>{chunk(kDay, 4, 0), end_of_range(0)}));
}

TEST(TickPrefetch, RewindDuringADayStopsAfterTheChunkInFlightAndResumesAtTheRestartDay) {
  Archives archives;
  // Five chunks on the first day; a one-slot queue keeps the thread at most one chunk ahead.
  const std::map<std::uint32_t, std::uint32_t> days = {
      {kDay, 300'000}, {kDay + 1, 10}, {kDay + 2, 7}};
  Prefetch p;
  p.cells->published_sim_time = start_of(kDay);
  p.start(archives.open(days, kDay, kDay + 2), kDay, kDay + 2, 1);
  ASSERT_EQ(p.next(), chunk(kDay, 65'536, 0));
  // The thread now holds at most two more chunks of the day: one queued, one being sent.
  p.rewind_to(kDay + 2);

  const std::vector<Seen> rest = p.until_end();
  std::size_t old_chunks = 0;
  while (old_chunks < rest.size() && rest[old_chunks].epoch == 0) {
    EXPECT_EQ(rest[old_chunks], chunk(kDay, 65'536, 0));
    ++old_chunks;
  }
  EXPECT_LE(old_chunks, 2u) << "the day went on after the rewind";
  const std::vector<Seen> after(rest.begin() + static_cast<std::ptrdiff_t>(old_chunks), rest.end());
  EXPECT_EQ(after, (std::vector<Seen>{chunk(kDay + 2, 7, 1), end_of_range(1)}));
}

TEST(TickPrefetch, RewindAfterTheEndReadsAgainAndSendsASecondEnd) {
  Archives archives;
  const std::map<std::uint32_t, std::uint32_t> days = {{kDay, 2}, {kDay + 1, 5}, {kDay + 2, 4}};
  Prefetch p;
  p.cells->prefetch_epoch = 9;
  p.cells->published_sim_time = start_of(kDay);
  p.start(archives.open(days, kDay, kDay + 2), kDay, kDay + 2);
  EXPECT_EQ(p.until_end(), (std::vector<Seen>{chunk(kDay, 2, 9), chunk(kDay + 1, 5, 9),
                                              chunk(kDay + 2, 4, 9), end_of_range(9)}));
  p.rewind_to(kDay + 1);
  EXPECT_EQ(p.until_end(),
            (std::vector<Seen>{chunk(kDay + 1, 5, 10), chunk(kDay + 2, 4, 10), end_of_range(10)}));
}

TEST(TickPrefetch, EndsSoonAfterTheReceiverClosesInEveryWait) {
  enum class Wait { Exhausted, BufferFull, LookAhead, QueueFull };
  struct Case {
    const char* name;
    Wait wait;
  };
  const Case cases[] = {
      {"after the end of range", Wait::Exhausted},
      {"for buffer room", Wait::BufferFull},
      {"for the replay clock", Wait::LookAhead},
      {"for a free queue slot", Wait::QueueFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archives archives;
    Prefetch p;
    p.cells->published_sim_time = start_of(kDay);
    const std::map<std::uint32_t, std::uint32_t> days = {
        {kDay, 3}, {kDay + 1, 3}, {kDay + 2, 3}, {kDay + 40, 3}};
    switch (c.wait) {
      case Wait::Exhausted:
        p.start(archives.open(days, kDay, kDay + 40), kDay, kDay);
        EXPECT_EQ(p.until_end(), (std::vector<Seen>{chunk(kDay, 3, 0), end_of_range(0)}));
        break;
      case Wait::BufferFull:
        p.cells->buffered_ticks = kTickBufferLimit + 1;
        p.start(archives.open(days, kDay, kDay + 40), kDay, kDay + 40);
        break;
      case Wait::LookAhead:
        p.start(archives.open(days, kDay, kDay + 40), kDay, kDay + 40);
        for (std::uint32_t d = kDay; d <= kDay + 2; ++d) EXPECT_EQ(p.next(), chunk(d, 3, 0));
        break;
      case Wait::QueueFull:
        p.start(archives.open(days, kDay, kDay + 40), kDay, kDay + 2, 1);
        break;
    }
    if (c.wait == Wait::QueueFull) {
      // Taking a message would make room; give the thread time to fill the slot and block.
      std::this_thread::sleep_for(kQuietSpell);
    } else {
      EXPECT_TRUE(p.stays_quiet());
    }
    p.close_receiver();
    EXPECT_TRUE(p.wait_ended());
    // The thread let go of its start record: the archive, the cells and the sending end.
    EXPECT_EQ(p.cells.use_count(), 1);
  }
}

TEST(TickPrefetch, SpawnedThreadRunsDetached) {
  Archives archives;
  auto cells = std::make_shared<PrefetchCells>();
  cells->published_sim_time = start_of(kDay);
  auto [tx, rx] = common::make_channel<PrefetchChunk>(kPrefetchQueueSlots);
  ASSERT_TRUE(spawn_tick_prefetch(
      {archives.open({{kDay, 2}}, kDay, kDay), cells, std::move(tx), kDay, kDay}));
  auto first = rx.blocking_receive_for(kPatience);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<PrefetchTicks>(*first).ticks.size(), 2u);
  auto second = rx.blocking_receive_for(kPatience);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<PrefetchEnd>(*second));
  // Closing the queue ends the detached thread too: it lets go of the shared cells.
  rx = {};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (cells.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cells.use_count(), 1);
}

}  // namespace
}  // namespace velmora::engine
