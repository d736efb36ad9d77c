// The container check that follows a transfer: what it finds while the bytes arrive, in the
// order two ranges fill a file, and that the check of the finished file, handed what it found,
// gives the answer and message of a check of the whole file.
#include "download/following_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "archive/tick_format.hpp"
#include "download/file_io.hpp"
#include "download/verify.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using ::testing::StartsWith;
using velmora::testing::TempDir;

constexpr std::uint32_t S = kDay2024;
constexpr std::uint32_t E = S + 7;

// One day block of `n` raw bytes that do not compress to nothing, with header overrides.
std::vector<std::uint8_t> block(std::size_t n, std::uint32_t seed, const aw::BlockOptions& o = {}) {
  std::vector<std::uint8_t> raw(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : raw) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>((x >> 16) % 23);
  }
  return aw::build_day_block(raw, 1, o);
}

// Eight days S..E with a block each, `edit` changing the layout.
std::vector<std::uint8_t> eight_days(std::function<void(aw::ArchiveSpec&)> edit = {}) {
  aw::ArchiveSpec spec;
  spec.start_day = S;
  spec.end_day = E;
  for (std::uint32_t d = S; d <= E; ++d) spec.blocks.emplace(d, block(40'000, d));
  if (edit) edit(spec);
  return aw::build_archive(spec);
}

std::uint64_t slot_of(const std::vector<std::uint8_t>& bytes, std::uint32_t day) {
  return archive::load_u64le(bytes.data() + 20 + 8 * (day - S));
}
// Where a day's block ends (its header, then its payload).
std::uint64_t block_end(const std::vector<std::uint8_t>& bytes, std::uint32_t day) {
  const std::uint64_t at = slot_of(bytes, day);
  return at + 16 + archive::parse_block_header(bytes.data() + at).comp_len;
}

// A staging file filled the way a ranged transfer fills it: zeros at first, then bytes written
// at their place, each span reported as landed only after its bytes are written.
class Staging {
 public:
  Staging(const std::filesystem::path& path, std::vector<std::uint8_t> bytes)
      : path_(path), bytes_(std::move(bytes)) {
    write_bytes(path_, std::vector<std::uint8_t>(bytes_.size(), 0));
  }
  void land(std::uint64_t from, std::uint64_t to) {
    UniqueFd fd = open_for_writing(path_);
    ASSERT_EQ(pwrite_all(fd.get(), std::span(bytes_).subspan(from, to - from), from), 0);
    std::lock_guard lock(lock_);
    spans_.push_back(ByteSpan{from, to});
  }
  FollowingContainerCheck::LandedFn landed() {
    return [this] {
      std::lock_guard lock(lock_);
      return spans_;
    };
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
  std::mutex lock_;
  std::vector<ByteSpan> spans_;
};

// The check of the finished file with what the follower found, beside the plain check.
void expect_same_answer(const std::filesystem::path& path, const CheckedBlocks& sound) {
  const auto plain = check_archive_container(path, S, E);
  const auto followed = check_archive_container(path, S, E, &sound);
  ASSERT_EQ(followed.has_value(), plain.has_value());
  if (!plain) {
    EXPECT_EQ(followed.error(), plain.error());
  }
}

TEST(FollowingContainerCheck, FindsACorruptBlockInTheMiddleBeforeTheRestArrives) {
  TempDir dir("follow");
  const auto path = dir.path() / "a.part";
  Staging staging(path, eight_days([](aw::ArchiveSpec& s) {
                    s.blocks[S + 3] = block(40'000, S + 3, aw::BlockOptions::with_crc32(0xabcd));
                  }));
  const auto& bytes = staging.bytes();
  // Two ranges: the first from byte 0 through day S+3's block, the second from day S+5 on.
  const std::uint64_t mid = slot_of(bytes, S + 5);
  FollowingContainerCheck follower(path, staging.landed());
  staging.land(0, block_end(bytes, S + 3));
  staging.land(mid, block_end(bytes, S + 6));
  auto found = follower.wait_until_caught_up();
  EXPECT_EQ(found.first_faulty_day, S + 3);
  // Sound so far: S..S+2 of the first range and S+5, S+6 of the second; S+4 has not landed.
  EXPECT_EQ(found.sound->size(), 5u);
  for (std::uint32_t d : {S, S + 1, S + 2, S + 5, S + 6}) {
    EXPECT_TRUE(found.sound->contains(slot_of(bytes, d))) << d;
  }
  staging.land(block_end(bytes, S + 3), mid);
  staging.land(block_end(bytes, S + 6), bytes.size());
  found = follower.wait_until_caught_up();
  EXPECT_EQ(found.sound->size(), 7u);
  const auto done = follower.finish();
  EXPECT_EQ(done.first_faulty_day, S + 3);
  const auto checked = check_archive_container(path, S, E, done.sound.get());
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error(), StartsWith("archive: day 19726 block crc32 mismatch: computed "));
  expect_same_answer(path, *done.sound);
}

// Whatever the file holds, the check handed what the follower found answers as the plain one.
TEST(FollowingContainerCheck, FaultyFilesGetTheWholeChecksAnswer) {
  TempDir dir("follow");
  const auto sound_file = eight_days();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t sound_blocks;
  };
  const std::vector<Case> cases = {
      {"sound", sound_file, 8},
      {"truncated inside the last block",
       eight_days([&](aw::ArchiveSpec& s) { s.truncate_to = block_end(sound_file, E) - 100; }), 7},
      {"cut after day S+4",
       eight_days([&](aw::ArchiveSpec& s) { s.truncate_to = block_end(sound_file, S + 4); }), 5},
      {"a zero length", eight_days([](aw::ArchiveSpec& s) {
         s.blocks[S + 2] = block(40'000, S + 2, aw::BlockOptions::with_raw_len(0));
       }),
       7},
      {"inflates to more", eight_days([](aw::ArchiveSpec& s) {
         s.blocks[S + 6] = block(40'000, S + 6, aw::BlockOptions::with_raw_len(39'999));
       }),
       7},
      {"bad magic", eight_days([](aw::ArchiveSpec& s) { s.magic = 1; }), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto path = dir.path() / "c.part";
    Staging staging(path, k.bytes);
    FollowingContainerCheck follower(path, staging.landed());
    staging.land(0, k.bytes.size());
    follower.wait_until_caught_up();
    const auto done = follower.finish();
    EXPECT_EQ(done.sound->size(), k.sound_blocks);
    expect_same_answer(path, *done.sound);
  }
}

// A resumed transfer: the part on disk before it started is checked without a new byte.
TEST(FollowingContainerCheck, WhatWasOnDiskBeforeIsCheckedAndNotInflatedAgain) {
  TempDir dir("follow");
  const auto path = dir.path() / "r.part";
  Staging staging(path, eight_days());
  const auto& bytes = staging.bytes();
  staging.land(0, block_end(bytes, S + 4) + 10);
  FollowingContainerCheck follower(path, staging.landed());
  const auto before = follower.wait_until_caught_up();
  EXPECT_EQ(before.sound->size(), 5u);
  EXPECT_FALSE(before.sound->contains(slot_of(bytes, S + 5)));
  staging.land(block_end(bytes, S + 4) + 10, bytes.size());
  const auto done = follower.finish();
  ASSERT_TRUE(check_archive_container(path, S, E, done.sound.get()).has_value());

  // The blocks found sound are taken as they were found; the others are still inflated.
  UniqueFd fd = open_for_writing(path);
  const std::uint8_t junk[4] = {1, 2, 3, 4};
  ASSERT_EQ(pwrite_all(fd.get(), junk, slot_of(bytes, S + 1) + 16 + 8), 0);
  EXPECT_TRUE(check_archive_container(path, S, E, before.sound.get()).has_value());
  EXPECT_FALSE(check_archive_container(path, S, E).has_value());
  ASSERT_EQ(pwrite_all(fd.get(), junk, slot_of(bytes, S + 6) + 16 + 8), 0);
  EXPECT_THAT(check_archive_container(path, S, E, before.sound.get()).error(),
              StartsWith("archive: day 19729 "));
}

// Stopped while its workers inflate (a cancelled transfer): it ends, and what it had found
// holds for the file.
TEST(FollowingContainerCheck, StopsWhileItChecksAndKeepsOnlyWhatItFinished) {
  TempDir dir("follow");
  aw::ArchiveSpec spec;
  spec.start_day = S;
  spec.end_day = S + 63;
  for (std::uint32_t d = S; d <= spec.end_day; ++d) spec.blocks.emplace(d, block(400'000, d));
  const auto path = dir.path() / "s.part";
  Staging staging(path, aw::build_archive(spec));
  staging.land(0, staging.bytes().size());
  { FollowingContainerCheck dropped(path, staging.landed()); }
  FollowingContainerCheck follower(path, staging.landed(), 3);
  const auto done = follower.finish();
  for (const auto& [offset, found] : *done.sound) {
    const auto h = archive::parse_block_header(staging.bytes().data() + offset);
    EXPECT_EQ(found, (CheckedBlock{h.comp_len, h.raw_len, h.crc32}));
  }
  EXPECT_TRUE(check_archive_container(path, S, S + 63, done.sound.get()).has_value());

  // Nothing to follow: no file.
  FollowingContainerCheck none(dir.path() / "none", [] { return std::vector<ByteSpan>{}; });
  EXPECT_TRUE(none.wait_until_caught_up().sound->empty());
}

}  // namespace
}  // namespace velmora::download
