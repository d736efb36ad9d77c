/*
 * Checks, hashes and installs staged archives. `check_archive_container` reads the header and the
 * day-index slots of a day range, then has `check_day_range` bound and inflate each populated
 * day's block, splitting a large file into day ranges that run on separate threads.
 * `verify_archive_file` takes the day range from the opened archive, runs that check and can
 * compare a SHA-256. `promote_staged_archive` turns an interrupted staging into an installed
 * archive: it finds the last whole block, weighs it against the installed file, checks the new
 * days, seals the file, writes a new sidecar and installs it through `install_staged_archive`.
 * `recheck_installed_archive` checks that the installed file's length and mtime still match the
 * values it is given.
 */
#include "download/verify.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "archive/tick_reader.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "download/block_check.hpp"
#include "download/file_io.hpp"
#include "download/job_state.hpp"
#include "download/staging.hpp"

namespace velmora::download {

namespace {

// Each `read` of the hash loop asks for up to 1 MiB, and the stop flag is looked at between reads.
constexpr std::size_t kHashPiece = 1'048'576;
// From this size on the container check runs on several threads (at most this many).
constexpr std::uint64_t kParallelCheckBytes = 8ull << 20;
constexpr unsigned kMaxCheckThreads = 4;

// `pread_exact` gives a positive errno for an OS failure, a negative value when the file ends
// before the buffer is full, and 0 on success.
std::string read_err_text(int e) {
  return e < 0 ? std::string("unexpected end of file") : common::os_error_text(e);
}

// A slot whose offset falls below this value would point into the reserved head, so
// `promote_staged_archive` rejects it.
std::uint64_t payload_start(std::uint32_t start_day) {
  return archive::reserved_head_len(start_day);
}

// Accepts a header only when magic and version match and 1 <= start_day <= end_day <=
// kLastArchiveDay.
bool usable_header(const archive::ArchiveHeader& h) {
  return h.magic == archive::kArchiveMagic && h.version == archive::kArchiveVersion &&
         h.start_day >= 1 && h.start_day <= h.end_day && h.end_day <= archive::kLastArchiveDay;
}

// Formats an optional number for the mtime message, as Some(n) or None.
std::string optional_seconds(std::optional<std::uint64_t> s) {
  return s ? fmt::format("Some({})", *s) : std::string("None");
}

// A day's block runs from `offset` up to `end`, exclusive. `end` starts at the file length and
// becomes the next block's offset once that block is found.
struct Block {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint32_t day = 0;
};

// A null pointer means the check cannot be stopped. A relaxed load is enough because only the
// flag's own value is read.
bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// A block is skipped only when `sound` holds the same offset with the same comp_len, raw_len and
// crc32. A block whose header changed is inflated again.
bool known_sound(const CheckedBlocks* sound, std::uint64_t offset,
                 const archive::DayBlockHeader& b) {
  if (sound == nullptr) return false;
  const auto known = sound->find(offset);
  return known != sound->end() && known->second == CheckedBlock{b.comp_len, b.raw_len, b.crc32};
}

// The checks of the populated days from..to (within first_day..last_day, whose slots are in
// `slots`), in day order; the first failure ends them. A block found in `sound` under the same
// header is not inflated again; every other check still runs on it.
std::expected<void, std::string> check_day_range(int fd, std::uint64_t file_len,
                                                 const std::vector<std::uint8_t>& slots,
                                                 std::uint32_t first_day, std::uint32_t from,
                                                 std::uint32_t to, const CheckedBlocks* sound,
                                                 const std::atomic<bool>* stop) {
  // A fresh checker is made for each call, so every thread of a parallel check works with its own.
  BlockChecker blocks;
  for (std::uint32_t d = from;; ++d) {
    if (stopped(stop)) return std::unexpected(std::string(kArchiveCheckStopped));
    // The slot of day d sits at 8 * (d - first_day) in `slots`, little-endian, and 0 marks a day
    // with no block.
    const std::uint64_t v = archive::load_u64le(slots.data() + 8 * (d - first_day));
    if (v != 0) {
      // Each sum is tested against UINT64_MAX before it is formed, so a huge slot value becomes an
      // error rather than wrapping around past the EOF test.
      if (v > UINT64_MAX - 16)
        return std::unexpected(fmt::format("archive: day {} block offset overflows", d));
      if (v + 16 > file_len) {
        return std::unexpected(fmt::format("archive: day {} block header overruns EOF", d));
      }
      std::array<std::uint8_t, archive::kBlockHeaderSize> bh{};
      // A positive result is an OS error and any other non-zero result is a short read.
      if (const int e = pread_exact(fd, bh, v); e > 0) {
        return std::unexpected(
            fmt::format("archive: day {} seek failed: {}", d, common::os_error_text(e)));
      } else if (e != 0) {
        return std::unexpected(fmt::format("archive: day {} truncated block header", d));
      }
      const archive::DayBlockHeader b = archive::parse_block_header(bh.data());
      if (b.raw_len == 0 || b.comp_len == 0) {
        return std::unexpected(fmt::format("archive: day {} block has a zero length", d));
      }
      if (b.raw_len > archive::kMaxRawLen) {
        return std::unexpected(
            fmt::format("archive: day {} block uncompressed length implausible", d));
      }
      // With the offset v and the 16 bytes added, the payload's end v + 16 + comp_len is tested
      // for overflow before it is compared with the file length.
      if (v + 16 > UINT64_MAX - b.comp_len) {
        return std::unexpected(fmt::format("archive: day {} block extent overflows", d));
      }
      if (v + 16 + b.comp_len > file_len) {
        return std::unexpected(fmt::format("archive: day {} block payload overruns EOF", d));
      }
      // Only the inflation is skipped for a known block; the bound and length checks above have
      // already run on it.
      if (!known_sound(sound, v, b)) {
        if (auto ok = blocks.check(fd, v + 16, b.comp_len, b.raw_len, b.crc32, d); !ok) return ok;
      }
    }
    // The test comes after the day's checks, so `to` itself is checked before the loop ends.
    if (d == to) break;
  }
  return {};
}

}  // namespace

// Streams the whole file through SHA-256 and answers the digest as lower-case hex (64 characters
// for SHA-256).
std::expected<std::string, std::string> hash_archive_file(const std::filesystem::path& path,
                                                          const std::atomic<bool>* stop) {
  UniqueFd fd = open_for_reading(path);
  if (!fd)
    return std::unexpected(
        fmt::format("cannot open archive for hashing: {}", common::os_error_text(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("cannot read archive for hashing: SHA-256 is not available");
  }
  std::vector<std::uint8_t> buf(kHashPiece);
  for (;;) {
    if (stopped(stop)) return std::unexpected(std::string(kArchiveCheckStopped));
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read is retried and does not count as a failure.
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("cannot read archive for hashing: {}", common::os_error_text(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Checks only days first_day..last_day. The header must have the expected magic and version, and
// the table must reach at least to last_day's slot according to `table_prefix_len`.
std::expected<void, std::string> check_archive_container(const std::filesystem::path& path,
                                                         std::uint32_t first_day,
                                                         std::uint32_t last_day,
                                                         const CheckedBlocks* sound,
                                                         const std::atomic<bool>* stop) {
  UniqueFd fd = open_for_reading(path);
  if (!fd)
    return std::unexpected(fmt::format("cannot open archive: {}", common::os_error_text(errno)));
  const auto file_len = fd_length(fd.get());
  if (!file_len)
    return std::unexpected(
        fmt::format("cannot stat archive: {}", common::os_error_text(file_len.error())));
  std::array<std::uint8_t, archive::kHeaderSize> raw{};
  if (pread_exact(fd.get(), raw, 0) != 0) return std::unexpected("archive: truncated header");
  const archive::ArchiveHeader h = archive::parse_header_fields(raw.data());
  if (h.magic != archive::kArchiveMagic) return std::unexpected("archive: bad magic");
  if (h.version != archive::kArchiveVersion) {
    return std::unexpected(fmt::format("archive: unsupported version {} (expected {})", h.version,
                                       archive::kArchiveVersion));
  }
  if (last_day < first_day) return std::unexpected("archive: day index table size overflow");
  // A first_day before the file's start day has no slot in its table.
  if (first_day < h.start_day || *file_len < archive::table_prefix_len(h.start_day, last_day)) {
    return std::unexpected("archive: truncated day index table");
  }
  std::vector<std::uint8_t> slots(8 * (std::size_t{last_day} - first_day + 1));
  // Slots begin at byte 20, eight per day counted from the header's start day. With start 100 and
  // first_day 105, reading begins at 20 + 40 = 60.
  if (pread_exact(fd.get(), slots, 20 + 8 * (std::uint64_t{first_day} - h.start_day)) != 0) {
    return std::unexpected("archive: truncated day index table");
  }
  // A large archive is checked in consecutive day ranges at once, each on its own thread; the
  // first failing range in day order holds the first failing day, so the message is the one a
  // check in a single pass would give.
  const std::uint32_t days = last_day - first_day + 1;
  // `hardware_concurrency` may answer 0, so the result is raised to at least 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // A 20 MiB file holding 10 days on 8 cores is split into min(4, 8, 10) = 4 ranges; a file under
  // 8 MiB, or a single day, is checked on the calling thread.
  const unsigned parts =
      *file_len < kParallelCheckBytes || days < 2 ? 1u : std::min({kMaxCheckThreads, cores, days});
  if (parts == 1)
    return check_day_range(fd.get(), *file_len, slots, first_day, first_day, last_day, sound, stop);
  std::vector<std::expected<void, std::string>> results(parts);
  {
    std::vector<std::jthread> workers;
    workers.reserve(parts);
    for (unsigned i = 0; i < parts; ++i) {
      // The split assigns consecutive, non-overlapping ranges that cover every day. For 10 days in
      // 4 parts, the day offsets are 0-1, 2-4, 5-6 and 7-9.
      const std::uint32_t from =
          first_day + static_cast<std::uint32_t>(std::uint64_t{days} * i / parts);
      const std::uint32_t to =
          first_day + static_cast<std::uint32_t>(std::uint64_t{days} * (i + 1) / parts) - 1;
      // The threads capture `fd`, `file_len`, `slots` and `results` by reference. The jthreads
      // join when `workers` leaves this block, so all of these outlive them.
      workers.emplace_back([&, i, from, to] {
        results[i] = check_day_range(fd.get(), *file_len, slots, first_day, from, to, sound, stop);
      });
    }
  }
  // Results are scanned in day order, so the error returned is the earliest failing day's message.
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

// Runs the full structural check for the archive's own day range, then, when a hash is given, the
// SHA-256 comparison. A stop interrupts either step.
std::expected<void, std::string> verify_archive_file(const std::filesystem::path& path,
                                                     std::optional<std::string_view> expected,
                                                     const CheckedBlocks* sound,
                                                     const std::atomic<bool>* stop) {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  {
    // The opened archive is released at the end of this block, before the file is read again for
    // the checks.
    auto opened = archive::open_tick_archive_path(path);
    if (!opened)
      return std::unexpected(fmt::format("archive open failed: {}", opened.error().message));
    start = opened->start_day;
    end = opened->end_day;
  }
  if (auto checked = check_archive_container(path, start, end, sound, stop); !checked)
    return checked;
  // With no expected hash only the structure is checked.
  if (!expected) return {};
  auto computed = hash_archive_file(path, stop);
  if (!computed) return std::unexpected(computed.error());
  // Hex digits are compared case-insensitively, so an upper-case hash in the catalogue still
  // matches.
  if (computed->size() != expected->size() || !common::iequals_ascii(*computed, *expected)) {
    return std::unexpected(fmt::format(
        "archive sha256 mismatch: manifest says {}, file computes {}", *expected, *computed));
  }
  return {};
}

// Reads and parses only the fixed header and does not validate it; callers such as
// `promote_staged_archive` apply `usable_header`.
std::expected<archive::ArchiveHeader, std::string> read_archive_header_file(
    const std::filesystem::path& path) {
  UniqueFd fd = open_for_reading(path);
  if (!fd)
    return std::unexpected(fmt::format("cannot open archive: {}", common::os_error_text(errno)));
  std::array<std::uint8_t, archive::kHeaderSize> raw{};
  if (const int e = pread_exact(fd.get(), raw, 0); e != 0) {
    return std::unexpected(fmt::format("cannot read archive header: {}", read_err_text(e)));
  }
  return archive::parse_header_fields(raw.data());
}

// Compares the file's current length and mtime, in whole seconds, with the values given. An mtime
// before the epoch is read as none, so it matches only an expected none.
std::expected<void, std::string> recheck_installed_archive(
    const std::filesystem::path& path, std::uint64_t expected_len,
    std::optional<std::uint64_t> expected_mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("archive: cannot re-check the installed file: {}",
                                       common::os_error_text(errno)));
  }
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (len != expected_len) {
    return std::unexpected(fmt::format(
        "archive: the installed file changed while staging (length {} -> {}); the seeded "
        "staging is discarded",
        expected_len, len));
  }
  std::optional<std::uint64_t> mtime;
  if (st.st_mtim.tv_sec >= 0) mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  if (mtime != expected_mtime) {
    return std::unexpected(fmt::format(
        "archive: the installed file changed while staging (mtime {} -> {}); the seeded "
        "staging is discarded",
        optional_seconds(expected_mtime), optional_seconds(mtime)));
  }
  return {};
}

// NoResumableStaging, and any value outside the listed cases, both fall through to
// "no_resumable_staging".
std::string_view promotion_outcome_name(PromotionOutcome outcome) {
  switch (outcome) {
    case PromotionOutcome::Saved:
      return "saved";
    case PromotionOutcome::NothingComplete:
      return "nothing_complete";
    case PromotionOutcome::NotCoveringYet:
      return "not_covering_yet";
    case PromotionOutcome::NoResumableStaging:
      break;
  }
  return "no_resumable_staging";
}

std::expected<PromotionOutcome, std::string> promote_staged_archive(
    const std::filesystem::path& staging, const std::filesystem::path& archive_path, bool update) {
  const auto sidecar_path = sidecar_path_of(staging);
  // Only an update discards its staging on these paths; a plain download keeps its files for a
  // later resume.
  auto drop_if_update = [&] {
    if (update) remove_staging_files(staging, sidecar_path);
  };

  // 1-2. A single unfinished segment over a staging file of the recorded length.
  const auto sidecar = read_download_sidecar(sidecar_path);
  if (!sidecar) return PromotionOutcome::NoResumableStaging;
  std::uint64_t file_len = 0;
  if (struct stat st{}; ::stat(staging.c_str(), &st) == 0)
    file_len = static_cast<std::uint64_t>(st.st_size);
  // Promotion needs exactly one unfinished segment and a staging file whose length equals the
  // sidecar's size. A missing file reads as length 0.
  if (sidecar->segments.size() != 1 || sidecar->segments[0].done || file_len != sidecar->bytes) {
    return PromotionOutcome::NoResumableStaging;
  }
  // The landed prefix is the downloaded count, capped at the file's length.
  const std::uint64_t landed = std::min(file_len, sidecar->segments[0].downloaded);

  // 3. The staged header and day table. The reason is not reported: a stop still ends cleanly.
  auto unusable = [&] {
    drop_if_update();
    return PromotionOutcome::NoResumableStaging;
  };
  const auto header = read_archive_header_file(staging);
  if (!header || !usable_header(*header)) return unusable();
  const std::uint32_t s = header->start_day;
  const std::uint32_t e = header->end_day;
  if (file_len < archive::table_prefix_len(s, e)) return unusable();
  const auto slots = read_day_index_slots(staging, s, s, e);
  if (!slots) return unusable();
  const std::uint64_t payload = payload_start(s);
  // If less than the reserved head has landed, the header and table may not have fully arrived.
  if (landed < payload || slots->size() < 8 * (std::size_t{e} - s + 1)) return unusable();
  std::vector<Block> blocks;
  for (std::uint32_t d = s; d <= e; ++d) {
    const std::uint64_t v = archive::load_u64le(slots->data() + 8 * (d - s));
    if (v == 0) continue;
    // Offsets must lie inside the payload and the file and rise strictly with the day, so each
    // block can end where the next begins.
    if (v < payload || v >= file_len) return unusable();
    if (!blocks.empty() && v <= blocks.back().offset) return unusable();
    // 4. Each block ends where the next one begins, the last one at the file's end.
    if (!blocks.empty()) blocks.back().end = v;
    blocks.push_back(Block{v, file_len, d});
  }

  // 5. The installed archive, when there is one, must be a usable archive to compare with.
  std::optional<archive::ArchiveHeader> installed;
  std::error_code ec;
  if (std::filesystem::is_regular_file(archive_path, ec)) {
    const auto ih = read_archive_header_file(archive_path);
    // If an installed file cannot be read as a usable archive, nothing is replaced and the staging
    // is left in place.
    if (!ih || !usable_header(*ih)) return PromotionOutcome::NotCoveringYet;
    installed = *ih;
  }

  // 6. The last block that landed whole.
  const Block* last = nullptr;
  for (const auto& b : blocks) {
    // Blocks are in rising offset order, so the last match is the latest whole block. With 5000
    // bytes landed and blocks [1000,3000) and [3000,6000), the first block is chosen.
    if (b.end <= landed) last = &b;
  }
  if (last == nullptr) {
    drop_if_update();
    return PromotionOutcome::NothingComplete;
  }
  const std::uint32_t q = last->day;

  // 7. Never install fewer days than are installed.
  if (installed) {
    // Example with days 10..50 installed. A staging that starts at 5 must reach at least day 50.
    // One that starts at 10 and ends at 50 adds nothing. One that starts at 10 and reaches past 50
    // goes on. Any other staging is not covering yet.
    const bool covers = s <= installed->start_day && q >= installed->end_day;
    if (s < installed->start_day) {
      if (!covers) return PromotionOutcome::NotCoveringYet;
    } else if (covers && q == installed->end_day) {
      drop_if_update();
      return PromotionOutcome::NothingComplete;
    } else if (!(covers && q > installed->end_day)) {
      return PromotionOutcome::NotCoveringYet;
    }
  }

  // 8. The days to check.
  std::uint32_t f = s;
  if (!installed) {
    // With nothing installed, an update checks only its last day, while a plain download checks
    // every staged day.
    f = update ? q : s;
  } else if (update) {
    // The staged and installed slots for the days they share must match byte for byte. An update
    // only appends, so any difference in the installed days discards the staging.
    const std::uint32_t from = std::max(s, installed->start_day);
    const auto staged_slots = read_day_index_slots(staging, s, from, installed->end_day);
    if (!staged_slots) return std::unexpected(staged_slots.error());
    const auto installed_slots =
        read_day_index_slots(archive_path, installed->start_day, from, installed->end_day);
    if (!installed_slots) return std::unexpected(installed_slots.error());
    if (*staged_slots != *installed_slots) {
      trace_event("archive_stopped_save_table_mismatch",
                  fmt::format("part={} installed_end_day={} staged_slots_differ=true",
                              common::path_text(staging), installed->end_day));
      remove_staging_files(staging, sidecar_path);
      return PromotionOutcome::NothingComplete;
    }
    f = q;
    // The check starts at the first staged block after the installed end day, so the days already
    // installed are not inflated again.
    for (const auto& b : blocks) {
      if (b.day > installed->end_day) {
        f = b.day;
        break;
      }
    }
  }

  // 9. The days to install must be sound.
  if (auto checked = check_archive_container(staging, f, q); !checked) {
    return std::unexpected(checked.error());
  }

  // 10. Seal: end day Q, no slots after it, nothing after its block. Once a byte has changed
  // the sidecar no longer describes the file, so a failure from there on removes both files
  // rather than leave a resume that would build on the changed bytes.
  const std::uint64_t sealed_len = last->end;
  {
    UniqueFd fd = open_for_writing(staging);
    if (!fd) {
      return std::unexpected(
          fmt::format("cannot open staging file for sealing: {}", common::os_error_text(errno)));
    }
    auto fail = [&](std::string message) {
      fd.reset();
      remove_staging_files(staging, sidecar_path);
      return std::unexpected(std::move(message));
    };
    std::array<std::uint8_t, 4> end_day{};
    // The end day is written as four little-endian bytes at header offset 8.
    for (int i = 0; i < 4; ++i) end_day[i] = static_cast<std::uint8_t>(q >> (8 * i));
    if (const int err = pwrite_all(fd.get(), end_day, 8); err != 0) {
      return fail(fmt::format("cannot seal the staging header: {}", common::os_error_text(err)));
    }
    if (q < e) {
      // Zeros the slots for days q+1..e. With s 100, q 104 and e 110, that is 48 bytes at 20 + 8 *
      // 5 = 60.
      const std::vector<std::uint8_t> zeros(8 * (std::size_t{e} - q));
      if (const int err = pwrite_all(fd.get(), zeros, 20 + 8 * (std::uint64_t{q} + 1 - s));
          err != 0) {
        return fail(fmt::format("cannot zero the trailing day index slots: {}",
                                common::os_error_text(err)));
      }
    }
    // Truncating drops the bytes of the block that landed only in part.
    if (::ftruncate(fd.get(), static_cast<off_t>(sealed_len)) != 0) {
      return fail(fmt::format("cannot truncate the staging to the last complete block: {}",
                              common::os_error_text(errno)));
    }
    if (::fsync(fd.get()) != 0) {
      return fail(fmt::format("cannot sync the sealed staging: {}", common::os_error_text(errno)));
    }
  }

  // 11. The sealed file must open as an archive.
  {
    auto opened = archive::open_tick_archive_path(staging);
    if (!opened) {
      remove_staging_files(staging, sidecar_path);
      return std::unexpected(fmt::format("the promoted archive failed its container check: {}",
                                         opened.error().message));
    }
  }

  // 12. A sidecar that describes the sealed file.
  Sidecar sealed;
  // The new sidecar records the sealed length as both its size and its single segment and keeps
  // the original hash and start day.
  sealed.bytes = sealed_len;
  sealed.sha256 = sidecar->sha256;
  sealed.segment_size = sealed_len;
  sealed.segments.push_back(SegmentState{0, sealed_len, false, sealed_len});
  sealed.start_day = sidecar->start_day;
  if (auto written = sync_staging_and_write_sidecar(staging, sidecar_path, sealed); !written) {
    // The old sidecar would claim bytes the sealed file no longer has.
    remove_staging_files(staging, sidecar_path);
    return std::unexpected(written.error());
  }

  // 13-14. Install, and say what was saved.
  if (auto installed_ok = install_staged_archive(staging, archive_path); !installed_ok) {
    return std::unexpected(installed_ok.error());
  }
  // The sealed length and its day range are recorded through `set_last_saved_archive_day`.
  set_last_saved_archive_day(SavedArchiveDays{sealed_len, s, q});
  trace_event("archive_stopped_save",
              fmt::format("path={} start_day={} last_day={} block_start={} bytes={}",
                          common::path_text(archive_path), s, q, last->offset, sealed_len));
  return PromotionOutcome::Saved;
}

namespace detail {

// `rename` and `sleep` are passed in, so the retry path can run without touching the file system
// or waiting.
std::expected<void, std::string> install_staged_archive(const std::filesystem::path& staging,
                                                        const std::filesystem::path& archive_path,
                                                        const RenameFn& rename,
                                                        const SleepFn& sleep) {
  const auto sidecar_path = sidecar_path_of(staging);
  auto drop = [&](std::string message) {
    remove_staging_files(staging, sidecar_path);
    return std::unexpected(std::move(message));
  };
  {
    // The staging is synced before the rename so that its data reaches the disk before the
    // archive's name points to it.
    UniqueFd fd = open_for_writing(staging);
    if (!fd) return drop(fmt::format("cannot open staging file: {}", common::os_error_text(errno)));
    if (::fsync(fd.get()) != 0)
      return drop(fmt::format("cannot fsync staging file: {}", common::os_error_text(errno)));
  }
  const auto folder = archive_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return drop(fmt::format("cannot create install directory: {}", ec.message()));
  }
  // Up to six renames with five 200 ms waits between them, about one second in all, before a busy
  // file is reported.
  constexpr int kTries = 6;
  for (int attempt = 1;; ++attempt) {
    const int err = rename(staging, archive_path);
    if (err == 0) break;
    // Linux renames over an open file; EBUSY and ETXTBSY are its nearest to an archive held
    // by another process, and only they are worth waiting out.
    const bool busy = err == EBUSY || err == ETXTBSY;
    if (busy && attempt < kTries) {
      sleep(std::chrono::milliseconds(200));
      continue;
    }
    // A rename that fails leaves a complete, checked download: it is kept for a later try
    // (after the cause, such as a folder in the archive's place, is removed).
    if (busy)
      return std::unexpected(
          fmt::format("archive: installed file is in use: {}", common::os_error_text(err)));
    return std::unexpected(
        fmt::format("atomic install rename failed: {}", common::os_error_text(err)));
  }
  // The folder is synced so that the rename itself reaches the disk. Only then is the sidecar,
  // which now describes a file that no longer exists under the staging name, unlinked.
  sync_folder(folder);
  ::unlink(sidecar_path.c_str());
  return {};
}

}  // namespace detail

// Production entry: a `::rename` that answers errno on failure, and a real sleep.
std::expected<void, std::string> install_staged_archive(const std::filesystem::path& staging,
                                                        const std::filesystem::path& archive_path) {
  return detail::install_staged_archive(
      staging, archive_path,
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
}

}  // namespace velmora::download
