/*
 * Covers the checks an archive download goes through around install: the file hash, the container
 * walk that names the first faulty day, the combined verify, header reading, the recheck of an
 * installed file, the rename that installs a staging file, and the promotion of an interrupted
 * staging file to a sealed archive. Archives are built from a spec of per-day blocks, and Scratch
 * writes them into a temporary folder per test. The day table starts at byte 20 with eight bytes
 * per day from the archive's start day, which is what slot_of reads. Promotion tests share one
 * ten-day server archive and then inspect the installed file, the staging file, its sidecar and
 * the trace events.
 */
#include "download/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "archive/tick_format.hpp"
#include "common/files.hpp"
#include "download/bookkeeping.hpp"
#include "download/job_state.hpp"
#include "download/staging.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::TempDir;

// S is day 19723, which is how the messages below name it: S + 1 is 19724, S + 2 is 19725, and S +
// 3 is 19726.
constexpr std::uint32_t S = kDay2024;

// Table entries start after a 20-byte header, one eight-byte little-endian offset per day from
// `start`. For example, day start + 2 is read at byte 36.
std::uint64_t slot_of(const std::vector<std::uint8_t>& bytes, std::uint32_t start,
                      std::uint32_t day) {
  return archive::load_u64le(bytes.data() + 20 + 8 * (day - start));
}

// One day block of `n` raw bytes, with header overrides.
std::vector<std::uint8_t> block(std::size_t n, const aw::BlockOptions& o = {}) {
  std::vector<std::uint8_t> raw(n);
  // The raw bytes vary with i, so the block's content is not uniform.
  for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
  return aw::build_day_block(raw, 1, o);
}

// Every archive here spans S to S+3 with blocks only on the days in `blocks`. The `edit` callback
// changes the spec before building, to produce damaged layouts.
std::vector<std::uint8_t> archive_with(std::map<std::uint32_t, std::vector<std::uint8_t>> blocks,
                                       std::function<void(aw::ArchiveSpec&)> edit = {}) {
  aw::ArchiveSpec spec;
  spec.start_day = S;
  spec.end_day = S + 3;
  spec.blocks = std::move(blocks);
  if (edit) edit(spec);
  return aw::build_archive(spec);
}

class Scratch : public TempDir {
 public:
  Scratch() : TempDir("verify") {}
  std::filesystem::path put(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    write_bytes(path() / name, bytes);
    return path() / name;
  }
};

TEST(ArchiveHash, IsTheLowercaseSha256OfTheFile) {
  Scratch dir;
  const auto bytes = make_archive(S, S + 2, {S, S + 1});
  const auto digest = hash_archive_file(dir.put("a.zelk", bytes));
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, sha256_hex(bytes));
  EXPECT_EQ(hash_archive_file(dir.put("empty", {})).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file is reported as an open error, not as a digest.
  EXPECT_THAT(hash_archive_file(dir.path() / "none").error(),
              StartsWith("cannot open archive for hashing: "));
}

TEST(ContainerCheck, FaultsAreNamedByDay) {
  Scratch dir;
  const auto good = block(300);
  // first and last are the day range handed to the check, separate from the archive's own header.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t first = S;
    std::uint32_t last = S + 3;
    std::string error;  // "" passes
  };
  const std::vector<Case> cases = {
      {"no data at all", archive_with({}), S, S + 3, ""},
      {"sound blocks", archive_with({{S, good}, {S + 2, good}}), S, S + 3, ""},
      {"inflates to more", archive_with({{S + 1, block(300, aw::BlockOptions::with_raw_len(299))}}),
       S, S + 3, "archive: day 19724 block inflates to 300 bytes, header says 299"},
      {"inflates to fewer", archive_with({{S + 1, block(300, aw::BlockOptions::with_raw_len(301))}}),
       S, S + 3, "archive: day 19724 block inflates to 300 bytes, header says 301"},
      {"crc", archive_with({{S + 2, block(300, aw::BlockOptions::with_crc32(0xabcd))}}), S, S + 3,
       "archive: day 19725 block crc32 mismatch: computed "},
      {"zero length", archive_with({{S, block(300, aw::BlockOptions::with_raw_len(0))}}), S, S + 3,
       "archive: day 19723 block has a zero length"},
      {"implausible length",
       archive_with({{S, block(300, aw::BlockOptions::with_raw_len(archive::kMaxRawLen + 1))}}), S,
       S + 3, "archive: day 19723 block uncompressed length implausible"},
      {"payload past the end",
       archive_with({{S + 3, block(300, aw::BlockOptions::with_comp_len(100'000))}}), S, S + 3,
       "archive: day 19726 block payload overruns EOF"},
      {"not zlib", archive_with({{S, block(300, aw::BlockOptions::with_payload({1, 2, 3, 4}))}}), S,
       S + 3, "archive: day 19723 block fails to inflate: "},
      {"stream cut inside",
       archive_with({{S,
                      [] {
                        // The stream loses its last bytes and the header agrees with the rest.
                        const auto whole = block(3000);
                        // The stream loses its last 20 bytes. comp_len, read from bytes 4 to 7 of
                        // the whole block, is lowered by the same 20, so only inflation can notice
                        // the loss.
                        auto o = aw::BlockOptions::with_cut_payload(20);
                        o.comp_len = archive::load_u32le(whole.data() + 4) - 20;
                        return block(3000, o);
                      }()}}),
       S, S + 3, "archive: day 19723 block fails to inflate: the stream ends early"},
      {"block header past the end",
       archive_with({{S, good}}, [](aw::ArchiveSpec& s) { s.slot_overrides[S + 1] = 1'000'000; }), S,
       S + 3, "archive: day 19724 block header overruns EOF"},
      {"offset overflow",
       archive_with({}, [](aw::ArchiveSpec& s) { s.slot_overrides[S] = UINT64_MAX - 3; }), S, S + 3,
       "archive: day 19723 block offset overflows"},
      {"last before first", archive_with({}), S + 2, S + 1,
       "archive: day index table size overflow"},
      {"table cut short", archive_with({}, [](aw::ArchiveSpec& s) { s.truncate_to = 30; }), S, S + 3,
       "archive: truncated day index table"},
      {"bad magic", archive_with({}, [](aw::ArchiveSpec& s) { s.magic = 1; }), S, S + 3,
       "archive: bad magic"},
      {"version 3", archive_with({}, [](aw::ArchiveSpec& s) { s.version = 3; }), S, S + 3,
       "archive: unsupported version 3 (expected 2)"},
      {"short header", std::vector<std::uint8_t>(12, 0), S, S + 3, "archive: truncated header"},
  };
  // One file name is rewritten for each case. An empty error means the check must pass; otherwise
  // only the start of the message is compared, because the crc and inflate messages end in varying
  // detail.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto path = dir.put("c.zelk", k.bytes);
    const auto got = check_archive_container(path, k.first, k.last);
    if (k.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), StartsWith(k.error));
    }
  }
  // A missing path fails at open, before any day is checked.
  EXPECT_THAT(check_archive_container(dir.path() / "none", S, S).error(),
              StartsWith("cannot open archive: "));
}

// A large archive is checked in day ranges on several threads; the message is still the one of
// the first failing day, whichever range finishes first.
TEST(ContainerCheck, ALargeArchiveNamesItsFirstFaultyDay) {
  Scratch dir;
  const auto good = block(300);
  const auto crc = block(300, aw::BlockOptions::with_crc32(0xabcd));
  const auto longer = block(300, aw::BlockOptions::with_raw_len(299));
  // Bytes past the last block are never read by the check; they make the file large.
  auto padded = [](std::vector<std::uint8_t> bytes) {
    // 9u << 20 is 9 MiB, or 9,437,184 zero bytes.
    bytes.resize(bytes.size() + (9u << 20));
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // "" passes
  };
  // With faults on S+1 and S+3, the message names 19724, the earlier one.
  const std::vector<Case> cases = {
      {"sound", padded(archive_with({{S, good}, {S + 1, good}, {S + 2, good}, {S + 3, good}})), ""},
      {"two faults",
       padded(archive_with({{S, good}, {S + 1, longer}, {S + 2, good}, {S + 3, crc}})),
       "archive: day 19724 block inflates to 300 bytes, header says 299"},
      {"the last day only",
       padded(archive_with({{S, good}, {S + 1, good}, {S + 2, good}, {S + 3, crc}})),
       "archive: day 19726 block crc32 mismatch: computed "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = check_archive_container(dir.put("big.zelk", k.bytes), S, S + 3);
    if (k.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), StartsWith(k.error));
    }
  }
}

TEST(ContainerCheck, ABlockThatInflatesFarPastItsLengthIsStoppedNotBuffered) {
  Scratch dir;
  // 80 MiB of zeros in a few kilobytes, declared as 16 bytes.
  const std::vector<std::uint8_t> zeros(80u << 20, 0);
  const auto bomb = aw::build_day_block(zeros, 1, aw::BlockOptions::with_raw_len(16));
  const auto path = dir.put("bomb.zelk", archive_with({{S, bomb}}));
  const auto got = check_archive_container(path, S, S + 3);
  ASSERT_FALSE(got.has_value());
  // 67108880 is 64 MiB (67,108,864) plus the declared 16. Inflation stops once it is past that
  // bound instead of producing all 80 MiB.
  EXPECT_EQ(got.error(),
            "archive: day 19723 block inflates to more than 67108880 bytes, header says 16");
}

TEST(VerifyArchive, ContainerFirstThenTheDigestIgnoringCase) {
  Scratch dir;
  const auto bytes = make_archive(S, S + 3, {S, S + 2});
  const auto path = dir.put("a.zelk", bytes);
  std::string upper = sha256_hex(bytes);
  // Going through unsigned char keeps std::toupper defined for any byte value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest comparison ignores case, a nullopt digest skips the comparison, and a digest with
  // one extra character fails.
  EXPECT_TRUE(verify_archive_file(path, upper).has_value());
  EXPECT_TRUE(verify_archive_file(path, std::nullopt).has_value());
  EXPECT_EQ(verify_archive_file(path, "abc").error(),
            "archive sha256 mismatch: manifest says abc, file computes " + sha256_hex(bytes));
  EXPECT_FALSE(verify_archive_file(path, sha256_hex(bytes) + "0").has_value());

  // A damaged block is named by its day even though the digest differs too.
  auto damaged = bytes;
  const std::uint64_t off = slot_of(bytes, S, S + 2);
  // Flips a byte 19 bytes into S+2's block, so both the container check and the digest would fail.
  // The day message is the one returned.
  damaged[off + 16 + 3] ^= 0xff;
  const auto bad = verify_archive_file(dir.put("b.zelk", damaged), sha256_hex(bytes));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), StartsWith("archive: day 19725 "));
  // A three-byte file fails at open, and the open error wraps the container's own message.
  EXPECT_THAT(verify_archive_file(dir.put("c.zelk", {1, 2, 3}), std::nullopt).error(),
              StartsWith("archive open failed: archive: truncated header"));
}

// The job's cancel stops its check of a finished download instead of waiting for its end; the
// same check with the flag down answers as without one.
TEST(VerifyArchive, ARaisedStopFlagEndsEachCheck) {
  Scratch dir;
  const auto bytes = make_archive(S, S + 3, {S, S + 2});
  const auto path = dir.put("a.zelk", bytes);
  // The flag starts raised, so each call returns kArchiveCheckStopped instead of a result.
  std::atomic<bool> stop{true};
  const std::string stopped(kArchiveCheckStopped);
  EXPECT_EQ(hash_archive_file(path, &stop).error(), stopped);
  EXPECT_EQ(check_archive_container(path, S, S + 3, nullptr, &stop).error(), stopped);
  EXPECT_EQ(verify_archive_file(path, std::nullopt, nullptr, &stop).error(), stopped);
  EXPECT_EQ(verify_archive_file(path, sha256_hex(bytes), nullptr, &stop).error(), stopped);
  stop.store(false);
  EXPECT_EQ(hash_archive_file(path, &stop).value(), sha256_hex(bytes));
  // Once lowered, the same flag lets both calls answer as they would without one.
  EXPECT_TRUE(verify_archive_file(path, sha256_hex(bytes), nullptr, &stop).has_value());
}

TEST(ArchiveHeaderFile, RawFieldsAndShortFiles) {
  Scratch dir;
  // The fourth make_archive argument, 3, appears as the header's digits field.
  const auto h = read_archive_header_file(dir.put("a.zelk", make_archive(S, S + 5, {S}, 3)));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->magic, archive::kArchiveMagic);
  EXPECT_EQ(h->start_day, S);
  EXPECT_EQ(h->end_day, S + 5);
  EXPECT_EQ(h->digits, 3u);
  EXPECT_EQ(h->version, 2u);
  // Two bytes cannot hold a header, so the read reports an early end of file.
  EXPECT_EQ(read_archive_header_file(dir.put("s", {1, 2})).error(),
            "cannot read archive header: unexpected end of file");
}

TEST(RecheckInstalled, LengthAndModifiedTime) {
  Scratch dir;
  const auto path = dir.put("a.zelk", std::vector<std::uint8_t>(10, 1));
  // Sets both the access and modification times to 1,700,000,000 seconds, so the recheck has a
  // known mtime.
  const utimbuf times{1'700'000'000, 1'700'000'000};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  EXPECT_TRUE(recheck_installed_archive(path, 10, 1'700'000'000).has_value());
  // The message reads "expected -> found": 11 was expected and the file has 10.
  EXPECT_EQ(recheck_installed_archive(path, 11, 1'700'000'000).error(),
            "archive: the installed file changed while staging (length 11 -> 10); the seeded "
            "staging is discarded");
  EXPECT_EQ(recheck_installed_archive(path, 10, 5).error(),
            "archive: the installed file changed while staging (mtime Some(5) -> "
            "Some(1700000000)); the seeded staging is discarded");
  // No recorded mtime also counts as a change.
  EXPECT_EQ(recheck_installed_archive(path, 10, std::nullopt).error(),
            "archive: the installed file changed while staging (mtime None -> Some(1700000000)); "
            "the seeded staging is discarded");
  EXPECT_THAT(recheck_installed_archive(dir.path() / "none", 10, 1).error(),
              StartsWith("archive: cannot re-check the installed file: "));
}

// ---- install --------------------------------------------------------------------------------

TEST(InstallStaged, RenamesIntoANewFolderAndDropsTheSidecar) {
  Scratch dir;
  const auto staging = dir.put("x.zelk.part", {1, 2, 3});
  // The sidecar's name is the staging name plus ".json".
  dir.put("x.zelk.part.json", {'{', '}'});
  const auto archive_path = dir.path() / "new" / "deeper" / "x.zelk";
  // The missing parent folders, new/deeper, are created by the install.
  ASSERT_TRUE(install_staged_archive(staging, archive_path).has_value());
  EXPECT_EQ(read_text(archive_path), std::string("\x01\x02\x03"));
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.zelk.part.json"));
}

TEST(InstallStaged, ABusyArchiveIsTriedSixTimesAndKeepsTheDownload) {
  Scratch dir;
  const auto staging = dir.put("x.zelk.part", {1});
  dir.put("x.zelk.part.json", {'{', '}'});
  int renames = 0;
  int sleeps = 0;
  // The detail overload injects the rename and the sleep. Rename answers EBUSY every time, which
  // gives six attempts with five 200 ms sleeps between them, and then the staging file and sidecar
  // are kept.
  const auto got = detail::install_staged_archive(
      staging, dir.path() / "x.zelk",
      [&](const std::filesystem::path&, const std::filesystem::path&) {
        ++renames;
        return EBUSY;
      },
      [&](std::chrono::milliseconds ms) {
        EXPECT_EQ(ms.count(), 200);
        ++sleeps;
      });
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), StartsWith("archive: installed file is in use: "));
  EXPECT_EQ(renames, 6);
  EXPECT_EQ(sleeps, 5);
  EXPECT_TRUE(std::filesystem::exists(staging));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "x.zelk.part.json"));
}

TEST(InstallStaged, AFailedRenameKeepsTheCheckedDownloadForALaterTry) {
  Scratch dir;
  const auto staging = dir.put("x.zelk.part", {1, 2});
  dir.put("x.zelk.part.json", {'{', '}'});
  // A folder stands where the archive should go.
  std::filesystem::create_directories(dir.path() / "x.zelk" / "inside");
  const auto got = install_staged_archive(staging, dir.path() / "x.zelk");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), StartsWith("atomic install rename failed: "));
  EXPECT_TRUE(std::filesystem::exists(staging));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "x.zelk.part.json"));
  // Once the folder is gone the same staging file installs.
  std::filesystem::remove_all(dir.path() / "x.zelk");
  // The same staging file installs once the folder is gone, which shows the failed rename left it
  // intact.
  EXPECT_TRUE(install_staged_archive(staging, dir.path() / "x.zelk").has_value());

  // Without a staging file there is nothing to keep.
  dir.put("y.zelk.part.json", {'{', '}'});
  EXPECT_THAT(install_staged_archive(dir.path() / "y.zelk.part", dir.path() / "y.zelk").error(),
              StartsWith("cannot open staging file: "));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "y.zelk.part.json"));
}

// ---- promotion ------------------------------------------------------------------------------

// A staging file of `server` whose sidecar says `landed` bytes arrived.
struct Staged {
  std::filesystem::path staging;
  std::filesystem::path sidecar;
  std::filesystem::path archive;
};

// (`landed` below the length: a sidecar of a finished download is no interrupted one.)
Staged stage(const Scratch& dir, const std::vector<std::uint8_t>& server, std::uint64_t landed,
             std::optional<std::uint32_t> start_day = std::nullopt) {
  // All paths follow one symbol's naming, with the staging file and the sidecar beside the archive
  // in the scratch folder.
  Staged s{dir.path() / "sim_ticks_X.zelk.part", dir.path() / "sim_ticks_X.zelk.part.json",
           dir.path() / "sim_ticks_X.zelk"};
  write_bytes(s.staging, server);
  // A single-segment sidecar over the whole server length, with `landed` bytes marked downloaded.
  Sidecar sc = whole_download_sidecar(server.size(), "digest", landed);
  // A start day marks the staging as a start-day install.
  sc.start_day = start_day;
  EXPECT_TRUE(write_download_sidecar(s.sidecar, sc).has_value());
  return s;
}

class Promotion : public ::testing::Test {
 protected:
  ArchiveStateGuard state_;
  TraceRecorder trace_;
  Scratch dir_;
  // The server's archive: days S..S+9 with data on S, S+2, S+4, S+6, S+8.
  std::vector<std::uint8_t> server_ = make_archive(S, S + 9, {S, S + 2, S + 4, S + 6, S + 8});
};

TEST_F(Promotion, SealsAtTheLastCompleteBlockAndInstallsIt) {
  // Landed five bytes into the block of day S+6: days through S+4 are complete.
  const std::uint64_t landed = slot_of(server_, S, S + 6) + 5;
  const auto s = stage(dir_, server_, landed);
  const auto got = promote_staged_archive(s.staging, s.archive, false);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, PromotionOutcome::Saved);
  const auto installed = common::read_file(s.archive).value();
  // The sealed file ends where S+6's block starts, which is the end of S+4's block.
  const std::uint64_t sealed_len = slot_of(server_, S, S + 6);
  ASSERT_EQ(installed.size(), sealed_len);
  // Offset 8 holds the header's end day, rewritten from S+9 to S+4.
  EXPECT_EQ(archive::load_u32le(installed.data() + 8), S + 4);  // the header's end day
  // Slots after the new end day are zeroed.
  for (std::uint32_t d = S + 5; d <= S + 9; ++d) EXPECT_EQ(slot_of(installed, S, d), 0u) << d;
  // The reserved table after day S+9 and the blocks through day S+4 are the server's bytes.
  EXPECT_TRUE(
      std::equal(installed.begin() + 20 + 8 * 10, installed.end(), server_.begin() + 20 + 8 * 10));
  EXPECT_TRUE(verify_archive_file(s.archive, std::nullopt).has_value());
  EXPECT_FALSE(std::filesystem::exists(s.staging));
  EXPECT_FALSE(std::filesystem::exists(s.sidecar));
  // The saved length and the first and last days, read through take_last_saved_archive_day.
  EXPECT_EQ(take_last_saved_archive_day(), (SavedArchiveDays{sealed_len, S, S + 4}));
  // 19727 is S+4, and block_start is the offset of S+4's block.
  EXPECT_EQ(trace_.events("archive_stopped_save"),
            std::vector<std::string>{
                "path=" + s.archive.string() + " start_day=19723 " +
                "last_day=19727 block_start=" + std::to_string(slot_of(server_, S, S + 4)) +
                " bytes=" + std::to_string(sealed_len)});
}

TEST_F(Promotion, OutcomesThatInstallNothing) {
  // The offset of S+2's slot, which is where the block of day S ends.
  const std::uint64_t first_block_end = slot_of(server_, S, S + 2);
  struct Case {
    std::string name;
    std::function<Staged()> prepare;
    bool update;
    PromotionOutcome outcome;
    bool files_kept;
  };
  // Writes an installed archive at the path that promotion targets.
  auto installed_from = [&](std::vector<std::uint8_t> bytes) {
    write_bytes(dir_.path() / "sim_ticks_X.zelk", bytes);
  };
  // 30 bytes land inside the 100-byte header and table (20 + 8 * 10). One byte short of
  // first_block_end leaves S's block incomplete. In the update cases that report NothingComplete,
  // the staging is removed.
  const std::vector<Case> cases = {
      {"no sidecar",
       [&] {
         auto s = stage(dir_, server_, 100);
         std::filesystem::remove(s.sidecar);
         return s;
       },
       true, PromotionOutcome::NoResumableStaging, true},
      {"two segments",
       [&] {
         auto s = stage(dir_, server_, 100);
         Sidecar sc = *read_download_sidecar(s.sidecar);
         // A second segment makes the sidecar unlike one interrupted download.
         sc.segments.push_back(sc.segments[0]);
         (void)write_download_sidecar(s.sidecar, sc);
         return s;
       },
       false, PromotionOutcome::NoResumableStaging, true},
      {"length differs from the sidecar",
       [&] {
         auto s = stage(dir_, server_, 100);
         // The file is one byte shorter than the length the sidecar records.
         std::filesystem::resize_file(s.staging, server_.size() - 1);
         return s;
       },
       false, PromotionOutcome::NoResumableStaging, true},
      {"nothing landed past the table", [&] { return stage(dir_, server_, 30); }, false,
       PromotionOutcome::NoResumableStaging, true},
      {"no whole block yet", [&] { return stage(dir_, server_, first_block_end - 1); }, false,
       PromotionOutcome::NothingComplete, true},
      {"no whole block yet, update", [&] { return stage(dir_, server_, first_block_end - 1); },
       true, PromotionOutcome::NothingComplete, false},
      {"installed starts earlier",
       [&] {
         // The installed file starts at S - 5, before the staging's S.
         installed_from(make_archive(S - 5, S + 9, {S - 5, S}));
         return stage(dir_, server_, server_.size() - 1);
       },
       false, PromotionOutcome::NotCoveringYet, true},
      {"installed holds the same days",
       [&] {
         installed_from(make_archive(S, S + 4, {S, S + 2, S + 4}));
         // The staging is complete only through S+4, which the installed file already holds.
         return stage(dir_, server_, slot_of(server_, S, S + 6));
       },
       true, PromotionOutcome::NothingComplete, false},
      {"would lose installed days",
       [&] {
         installed_from(make_archive(S, S + 8, {S, S + 8}));
         // The installed file reaches S+8, beyond the staging's last whole day, S+4.
         return stage(dir_, server_, slot_of(server_, S, S + 6));
       },
       false, PromotionOutcome::NotCoveringYet, true},
      {"installed file is no archive",
       [&] {
         installed_from({1, 2, 3});
         return stage(dir_, server_, server_.size() - 1);
       },
       false, PromotionOutcome::NotCoveringYet, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The installed file is removed before each case so that only its prepare step creates one.
    std::filesystem::remove(dir_.path() / "sim_ticks_X.zelk");
    const Staged s = k.prepare();
    // The archive is compared before and after, so no outcome here may change it.
    const auto archive_before = std::filesystem::exists(s.archive)
                                    ? common::read_file(s.archive).value()
                                    : std::vector<std::uint8_t>{};
    const auto got = promote_staged_archive(s.staging, s.archive, k.update);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, k.outcome);
    EXPECT_EQ(std::filesystem::exists(s.staging), k.files_kept);
    const auto archive_after = std::filesystem::exists(s.archive)
                                   ? common::read_file(s.archive).value()
                                   : std::vector<std::uint8_t>{};
    EXPECT_EQ(archive_after, archive_before);
    // No case records a saved day.
    EXPECT_FALSE(take_last_saved_archive_day().has_value());
  }
}

TEST_F(Promotion, AnUnusableStagedHeaderIsDroppedOnlyForAnUpdate) {
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update);
    auto bad = server_;
    // Changing the first byte spoils the staged header.
    bad[0] = 'X';
    const auto s = stage(dir_, bad, bad.size() - 1);
    EXPECT_EQ(promote_staged_archive(s.staging, s.archive, update).value(),
              PromotionOutcome::NoResumableStaging);
    // The staging file and sidecar are kept for a fresh download but dropped for an update.
    EXPECT_EQ(std::filesystem::exists(s.staging), !update);
    EXPECT_EQ(std::filesystem::exists(s.sidecar), !update);
  }
}

TEST_F(Promotion, AnUpdateAddsOnlyDaysAfterTheInstalledOnesAndRefusesADifferentTable) {
  // Installed: days S..S+4 of the same server history; the staging holds the grown archive.
  const auto installed = make_archive(S, S + 4, {S, S + 2, S + 4});
  write_bytes(dir_.path() / "sim_ticks_X.zelk", installed);
  // Landed at the start of S+8's block, so the staging is complete through S+6.
  const auto s = stage(dir_, server_, slot_of(server_, S, S + 8));
  ASSERT_EQ(promote_staged_archive(s.staging, s.archive, true).value(), PromotionOutcome::Saved);
  const auto saved = take_last_saved_archive_day();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->last_day, S + 6);
  EXPECT_TRUE(verify_archive_file(s.archive, std::nullopt).has_value());

  // Installed from another history: its table differs where the two overlap.
  write_bytes(dir_.path() / "sim_ticks_X.zelk", make_archive(S, S + 4, {S, S + 2, S + 4}, 5, 41));
  const auto other = stage(dir_, server_, slot_of(server_, S, S + 8));
  EXPECT_EQ(promote_staged_archive(other.staging, other.archive, true).value(),
            PromotionOutcome::NothingComplete);
  // An update with a mismatching table drops both the staging file and the sidecar.
  EXPECT_FALSE(std::filesystem::exists(other.staging));
  EXPECT_FALSE(std::filesystem::exists(other.sidecar));
  EXPECT_EQ(trace_.events("archive_stopped_save_table_mismatch"),
            std::vector<std::string>{"part=" + other.staging.string() +
                                     " installed_end_day=19727 staged_slots_differ=true"});
}

TEST_F(Promotion, ADamagedCompleteDayIsReportedAndNothingIsSealed) {
  auto damaged = server_;
  // Damages a byte 18 bytes into S+2's block, a day that is otherwise complete.
  damaged[slot_of(server_, S, S + 2) + 16 + 2] ^= 0x55;
  const auto s = stage(dir_, damaged, slot_of(server_, S, S + 6));
  const auto got = promote_staged_archive(s.staging, s.archive, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), StartsWith("archive: day 19725 "));
  // The staging file is left byte for byte as it was, and nothing is sealed or installed.
  EXPECT_EQ(common::read_file(s.staging).value(), damaged);
  EXPECT_TRUE(std::filesystem::exists(s.sidecar));
  EXPECT_FALSE(std::filesystem::exists(s.archive));
}

TEST_F(Promotion, AFailedCommitLeavesNoSidecarThatDescribesTheUnsealedFile) {
  // The staging file is sealed, but a folder in the archive's place stops the install: the
  // sidecar must describe the sealed file, never the old one.
  const auto s = stage(dir_, server_, slot_of(server_, S, S + 6) + 5);
  std::filesystem::create_directories(s.archive / "inside");
  const auto got = promote_staged_archive(s.staging, s.archive, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), StartsWith("atomic install rename failed: "));
  const auto sidecar = read_download_sidecar(s.sidecar);
  ASSERT_TRUE(sidecar.has_value());
  // The rewritten sidecar's length and downloaded count both match the sealed staging file.
  EXPECT_EQ(sidecar->bytes, std::filesystem::file_size(s.staging));
  EXPECT_EQ(sidecar->segments[0].downloaded, sidecar->bytes);
  EXPECT_TRUE(verify_archive_file(s.staging, std::nullopt).has_value());

  // When the new sidecar cannot be written, the old one (which claims the unsealed length) must
  // not survive beside the sealed file, or a resume would append to the changed bytes.
  std::filesystem::remove_all(s.archive);
  const auto again = stage(dir_, server_, slot_of(server_, S, S + 6) + 5);
  // A folder at the sidecar's .tmp path makes the sidecar write fail.
  std::filesystem::create_directories(dir_.path() / "sim_ticks_X.zelk.part.json.tmp" / "x");
  const auto failed = promote_staged_archive(again.staging, again.archive, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), StartsWith("cannot write sidecar: "));
  // Neither the sidecar nor the staging file is left, and nothing was installed.
  EXPECT_FALSE(std::filesystem::exists(again.sidecar));
  EXPECT_FALSE(std::filesystem::exists(again.staging));
  EXPECT_FALSE(std::filesystem::exists(again.archive));
}

}  // namespace
}  // namespace velmora::download
