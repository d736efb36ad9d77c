/*
 * Checks an archive's day blocks while the staging file is still being filled. Each worker repeats
 * a numbered look: it asks the caller for the landed spans outside the lock, reads the header and
 * day table once they are covered, then claims the first waiting block whose payload has landed
 * and inflates it with the lock released. All workers share one State guarded by `lock`, and
 * `changed` wakes waiters when a block finishes or an idle look is recorded. finish and the
 * destructor set `stop` and join the workers before State is read or freed.
 */
#include "download/following_check.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "archive/tick_format.hpp"
#include "download/file_io.hpp"

namespace velmora::download {

namespace {

// Landed spans send no signal, so an idle worker sleeps this long and then asks again.
constexpr auto kIdle = std::chrono::milliseconds(2);

// Sorts by start, drops empty spans and joins spans that overlap or touch, because stop is
// exclusive: {0,10},{10,20},{5,8},{30,30} gives {0,20}.
std::vector<ByteSpan> merged(std::vector<ByteSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const ByteSpan& a, const ByteSpan& b) { return a.start < b.start; });
  std::vector<ByteSpan> out;
  for (const ByteSpan& s : spans) {
    if (s.stop <= s.start) continue;
    if (!out.empty() && s.start <= out.back().stop) {
      out.back().stop = std::max(out.back().stop, s.stop);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// True only when a single span holds all of [from, to); after merged() adjacent bytes form one
// span, so testing each span alone is enough.
bool covered(const std::vector<ByteSpan>& spans, std::uint64_t from, std::uint64_t to) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const ByteSpan& s) { return s.start <= from && to <= s.stop; });
}

}  // namespace

struct FollowingContainerCheck::State {
  enum class Stage : std::uint8_t { Waiting, Claimed, Done };
  struct Block {
    std::uint64_t offset = 0;
    std::uint32_t day = 0;
    std::optional<archive::DayBlockHeader> head;
    Stage stage = Stage::Waiting;
  };

  std::filesystem::path path;
  LandedFn landed;
  UniqueFd fd;

  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  bool table_read = false;
  bool unusable = false;       // not followable: the check of the finished file does it all
  std::vector<Block> blocks;   // by offset
  std::size_t first_open = 0;  // blocks before it are done
  CheckedBlocks sound;
  std::optional<std::uint32_t> first_faulty_day;
  std::uint64_t checked_bytes = 0;
  unsigned busy = 0;  // blocks being inflated
  // Each look at the landed spans is numbered; `idle_through` is the highest number of a look
  // that found nothing left to check while no block was being checked.
  std::uint64_t looks = 0;
  std::uint64_t idle_through = 0;

  // Under `lock`. The header and the day table, once they have landed.
  void read_table(const std::vector<ByteSpan>& spans) {
    // Nothing is decided until the fixed header has landed; a later look tries again.
    if (!covered(spans, 0, archive::kHeaderSize)) return;
    std::array<std::uint8_t, archive::kHeaderSize> raw{};
    if (pread_exact(fd.get(), raw, 0) != 0) {
      unusable = true;
      return;
    }
    const archive::ArchiveHeader h = archive::parse_header_fields(raw.data());
    // A header no archive could have marks the file unusable, and waiters then return at once.
    if (h.magic != archive::kArchiveMagic || h.version != archive::kArchiveVersion ||
        h.start_day < 1 || h.start_day > h.end_day || h.end_day > archive::kLastArchiveDay) {
      unusable = true;
      return;
    }
    const std::uint64_t table_end = archive::table_prefix_len(h.start_day, h.end_day);
    // The table may land after the header; table_read stays false, so a later look reads the
    // header again.
    if (!covered(spans, 0, table_end)) return;
    std::vector<std::uint8_t> slots(table_end - archive::kHeaderSize);
    if (pread_exact(fd.get(), slots, archive::kHeaderSize) != 0) {
      unusable = true;
      return;
    }
    // Each day from start_day has an 8-byte little-endian slot; a zero slot has no block, and an
    // offset whose block header would pass 2^64 is skipped. The loop breaks after end_day instead
    // of testing d <= end_day, so d never steps past the last day.
    for (std::uint32_t d = h.start_day;; ++d) {
      const std::uint64_t v = archive::load_u64le(slots.data() + 8 * (d - h.start_day));
      if (v != 0 && v <= UINT64_MAX - archive::kBlockHeaderSize)
        blocks.push_back(Block{v, d, std::nullopt, Stage::Waiting});
      if (d == h.end_day) break;
    }
    // File order lets next_ready scan forward and lets work() find a block again by binary search.
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& a, const Block& b) { return a.offset < b.offset; });
    // Two days naming one block need it checked once.
    blocks.erase(std::unique(blocks.begin(), blocks.end(),
                             [](const Block& a, const Block& b) { return a.offset == b.offset; }),
                 blocks.end());
    table_read = true;
  }

  // Under `lock`. The first block whose bytes have all landed and that nobody has taken; a
  // block whose header no check could pass is left to the check of the finished file.
  Block* next_ready(const std::vector<ByteSpan>& spans) {
    while (first_open < blocks.size() && blocks[first_open].stage == Stage::Done) ++first_open;
    // Blocks before first_open are done, so each look starts past them; Claimed blocks are held by
    // another worker.
    for (std::size_t i = first_open; i < blocks.size(); ++i) {
      Block& b = blocks[i];
      if (b.stage != Stage::Waiting) continue;
      if (!b.head) {
        if (!covered(spans, b.offset, b.offset + archive::kBlockHeaderSize)) continue;
        std::array<std::uint8_t, archive::kBlockHeaderSize> raw{};
        // A block header that cannot be read or cannot be valid makes the block Done with no
        // result: neither sound nor faulty, it is left to the check of the finished file. The
        // header is read at most once and kept in `head`.
        if (pread_exact(fd.get(), raw, b.offset) != 0) {
          b.stage = Stage::Done;
          continue;
        }
        b.head = archive::parse_block_header(raw.data());
        // The last test keeps payload + comp_len below 2^64, so the coverage test below cannot
        // wrap.
        if (b.head->raw_len == 0 || b.head->comp_len == 0 ||
            b.head->raw_len > archive::kMaxRawLen ||
            b.offset + archive::kBlockHeaderSize > UINT64_MAX - b.head->comp_len) {
          b.stage = Stage::Done;
          continue;
        }
      }
      const std::uint64_t payload = b.offset + archive::kBlockHeaderSize;
      if (covered(spans, payload, payload + b.head->comp_len)) return &b;
    }
    return nullptr;
  }

  void work() {
    BlockChecker checker;
    std::unique_lock lk(lock);
    while (!stop) {
      // Numbering the look before the spans are fetched means every look numbered later than a
      // waiter's call sees all bytes landed by then.
      const std::uint64_t look = ++looks;
      // landed() is the caller's function and runs unlocked, so it may take its own locks while
      // other workers go on.
      lk.unlock();
      const std::vector<ByteSpan> spans = merged(landed());
      lk.lock();
      if (stop) break;
      if (!table_read && !unusable) read_table(spans);
      Block* b = unusable ? nullptr : next_ready(spans);
      if (b == nullptr) {
        // An idle look is recorded only when no worker is inflating; otherwise a waiter still
        // needs that block's result.
        if (busy == 0) {
          // max keeps idle_through from moving back when looks of different workers finish out of
          // order.
          idle_through = std::max(idle_through, look);
          changed.notify_all();
        }
        // Waits at most kIdle, or until stop is set, then looks again.
        changed.wait_for(lk, kIdle, [this] { return stop; });
        continue;
      }
      // Claiming under the lock keeps two workers off one block; the fields are copied so the
      // inflate can run unlocked.
      b->stage = Stage::Claimed;
      ++busy;
      const std::uint64_t offset = b->offset;
      const std::uint32_t day = b->day;
      const archive::DayBlockHeader head = *b->head;
      lk.unlock();
      const auto ok = checker.check(fd.get(), offset + archive::kBlockHeaderSize, head.comp_len,
                                    head.raw_len, head.crc32, day);
      lk.lock();
      --busy;
      // `blocks` never changes once read, so the block is found again by its offset.
      const auto it =
          std::lower_bound(blocks.begin(), blocks.end(), offset,
                           [](const Block& x, std::uint64_t at) { return x.offset < at; });
      it->stage = Stage::Done;
      checked_bytes += head.comp_len;
      if (ok) {
        // Sound blocks are keyed by offset; of the faulty ones only the earliest day is kept.
        sound.emplace(offset, CheckedBlock{head.comp_len, head.raw_len, head.crc32});
      } else if (!first_faulty_day || day < *first_faulty_day) {
        first_faulty_day = day;
      }
      changed.notify_all();
    }
  }

  Result result() const {
    // The map is copied into a new shared object, so a Result stays fixed while workers keep
    // adding blocks.
    return Result{std::make_shared<const CheckedBlocks>(sound), first_faulty_day, checked_bytes};
  }
};

FollowingContainerCheck::FollowingContainerCheck(std::filesystem::path path, LandedFn landed,
                                                 unsigned workers)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->landed = std::move(landed);
  state_->fd = open_for_reading(state_->path);
  // With no descriptor no worker starts and the file counts as unusable, so waits return at once
  // with an empty result.
  if (!state_->fd) {
    state_->unusable = true;
    return;
  }
  for (unsigned i = 0; i < std::max(1u, workers); ++i)
    threads_.emplace_back([s = state_.get()] { s->work(); });
}

FollowingContainerCheck::~FollowingContainerCheck() {
  {
    std::lock_guard lk(state_->lock);
    state_->stop = true;
  }
  state_->changed.notify_all();
  // Clearing the jthreads joins them after stop is set; a worker inflating a block finishes it
  // first, and none is left using State when it is freed.
  threads_.clear();
}

FollowingContainerCheck::Result FollowingContainerCheck::wait_until_caught_up() {
  State& s = *state_;
  std::unique_lock lk(s.lock);
  // A look numbered after this one began after the call.
  const std::uint64_t after = s.looks + 1;
  // Returns when a look begun after the call found nothing ready with no block in progress, or at
  // once when the file is unusable or stopping.
  s.changed.wait(lk, [&] { return s.unusable || s.stop || s.idle_through >= after; });
  return s.result();
}

FollowingContainerCheck::Result FollowingContainerCheck::finish() {
  {
    std::lock_guard lk(state_->lock);
    state_->stop = true;
  }
  state_->changed.notify_all();
  // With every worker joined, the result is read without the lock.
  threads_.clear();
  return state_->result();
}

}  // namespace velmora::download
