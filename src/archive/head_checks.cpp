/*
 * Validates archive heads and builds plans for installs that begin later than the server's
 * archive. A head is a fixed header followed by a table of 8-byte little-endian block offsets, one
 * per day from the header's start day, where callers treat zero as "no block". parse_archive_head
 * and archive_day_offset are the shared readers. The two install planners check the head against
 * the manifest's first day, then hand off to first_populated_day_at_or_after to get a StagingPlan.
 * check_plan_against_head re-derives the staged head from such a plan, and plan_seeded_rebuild
 * maps a local archive's blocks into the staged file's layout.
 */
#include "archive/head_checks.hpp"

#include <fmt/format.h>

#include "common/days.hpp"

namespace velmora::archive {

namespace {

constexpr const char* kTableTruncated = "archive: day index table truncated";

// Passes the text through unchanged, so fixed messages and formatted ones share one return shape.
std::string err(std::string text) {
  return text;
}

// Writes v little-endian into the four bytes at `at`; the caller must size `out` first, since
// nothing here grows it.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Eight-byte form of put_u32, used for the day table's entries.
void put_u64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// A missing or unparseable date gives none; a parsed day is clamped to [0, UINT32_MAX] rather than
// rejected.
std::optional<std::uint32_t> manifest_day(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  const auto day = common::parse_date(*date);
  if (!day) return std::nullopt;
  if (*day < 0) return 0;
  if (*day > std::int64_t{UINT32_MAX}) return UINT32_MAX;
  return static_cast<std::uint32_t>(*day);
}

// The checks run in dependency order: header fields first, then the day window, then the table
// length. The length check comes last because reserved_head_len is only called with a start day
// already known to be in range.
std::expected<ArchiveHeader, std::string> parse_archive_head(Head head) {
  if (head.size() < kHeaderSize) return std::unexpected(err("archive: truncated header"));
  const ArchiveHeader h = parse_header_fields(head.data());
  if (h.magic != kArchiveMagic) return std::unexpected(err("archive: bad magic"));
  if (h.version != kArchiveVersion) {
    return std::unexpected(
        fmt::format("archive: unsupported version {} (expected {})", h.version, kArchiveVersion));
  }
  if (h.start_day < 1 || h.start_day > kLastArchiveDay) {
    return std::unexpected(err("archive: day index start day outside the representable window"));
  }
  if (h.end_day < h.start_day || h.end_day > kLastArchiveDay) {
    return std::unexpected(err("archive: day index end day outside the representable window"));
  }
  if (head.size() < reserved_head_len(h.start_day)) {
    return std::unexpected(err("archive: truncated day index table"));
  }
  return h;
}

// The entry for `day` sits 8*(day - base_day) bytes after the header, so base_day must be the
// head's own start day. For example, base 100 and day 103 read the eight bytes at kHeaderSize +
// 24.
std::expected<std::uint64_t, std::string> archive_day_offset(Head head, std::uint32_t base_day,
                                                             std::uint32_t day) {
  // A day before the base wraps to a huge index and fails the bound like any other.
  const std::uint64_t at =
      kHeaderSize + 8 * std::uint64_t{static_cast<std::uint32_t>(day - base_day)};
  // `at` is at most kHeaderSize + 8*(2^32 - 1), so `at + 8` cannot wrap in u64.
  if (head.size() < at + 8) return std::unexpected(err(kTableTruncated));
  return load_u64le(head.data() + at);
}

// First confirms the plan still matches the server head: its start day must lie in the head's
// window, and the first nonzero entry from that day must be the plan's first block. Then builds
// the staged head, with the header restarted at the plan's day and each populated entry rebased
// into the staged file.
std::expected<std::vector<std::uint8_t>, std::string> check_plan_against_head(
    Head server_head, const StagingPlan& plan) {
  const auto h = parse_archive_head(server_head);
  if (!h) return std::unexpected(h.error());
  if (plan.start_day < h->start_day || plan.start_day > h->end_day) {
    return std::unexpected(err("archive: plan start day outside the head's day index"));
  }
  std::optional<std::uint64_t> first;
  // Empty days are skipped; if no day from plan.start_day on is populated, `first` stays empty and
  // the plan is rejected.
  for (std::uint32_t d = plan.start_day; d <= h->end_day; ++d) {
    const auto m = archive_day_offset(server_head, h->start_day, d);
    if (!m) return std::unexpected(m.error());
    if (*m != 0) {
      first = *m;
      break;
    }
  }
  if (!first || *first != plan.first_block_offset) {
    return std::unexpected(err("archive: plan first block does not match the head's index"));
  }
  const std::uint64_t g = reserved_head_len(plan.start_day);
  // Zero fill leaves every unpopulated day's entry at zero and any header bytes not written below
  // as zero.
  std::vector<std::uint8_t> out(g, 0);
  put_u32(out, 0, kArchiveMagic);
  put_u32(out, 4, plan.start_day);
  put_u32(out, 8, h->end_day);
  put_u32(out, 12, h->digits);
  put_u32(out, 16, h->version);
  for (std::uint32_t d = plan.start_day; d <= h->end_day; ++d) {
    const auto m = archive_day_offset(server_head, h->start_day, d);
    if (!m) return std::unexpected(m.error());
    if (*m == 0) continue;
    if (*m < plan.first_block_offset) {
      return std::unexpected(
          fmt::format("archive: day {} block offset is before the first block", d));
    }
    // The staged file is the new head followed by the server bytes from the plan's first block.
    // For example, first block 5000, g 1024 and a day block at 5300 give 300 + 1024 = 1324.
    const std::uint64_t rel = *m - plan.first_block_offset;
    // The sum is checked for wrap before use, and the rebased block must start strictly inside the
    // staged length.
    if (rel > UINT64_MAX - g || rel + g >= plan.staged_len) {
      return std::unexpected(fmt::format("archive: day {} block lands past the staged file", d));
    }
    put_u64(out, kHeaderSize + 8 * std::size_t{d - plan.start_day}, rel + g);
  }
  return out;
}

namespace {

// The parsed server head together with the manifest first day it was checked against.
struct HeadAndFirst {
  ArchiveHeader head;
  std::uint32_t first_day;
};

// Shared start of both install planners. The manifest must name a first day, and the server head's
// start day must equal it, so day indexes computed from either agree.
[[nodiscard]] std::expected<HeadAndFirst, std::string> install_preamble(
    Head server_head, const ManifestFacts& entry) {
  const auto f = manifest_day(entry.first_day);
  if (!f) {
    return std::unexpected(
        err("manifest first_day missing: start-year install requires manifest first day"));
  }
  const auto h = parse_archive_head(server_head);
  if (!h) return std::unexpected(h.error());
  if (h->start_day != *f) {
    return std::unexpected(err("archive: head start day does not match manifest first_day"));
  }
  return HeadAndFirst{*h, *f};
}

}  // namespace

// The install begins at January 1 of `year`, or at the archive's first day when that is later; for
// example, an archive starting in mid-March of the requested year begins there. Years past 10000
// are refused with the same message as years past the archive's end.
std::expected<StagingPlan, std::string> plan_start_year_install(Head server_head,
                                                                const ManifestFacts& entry,
                                                                std::uint32_t year) {
  const auto pre = install_preamble(server_head, entry);
  if (!pre) return std::unexpected(pre.error());
  const auto later = [year] {
    return fmt::format(
        "start year {} is later than the manifest last year; refusing to create anything", year);
  };
  if (year > 10000) return std::unexpected(later());
  const std::int64_t jan1 = common::days_from_civil(year, 1, 1);
  // A year before 1970 gives a negative jan1, which this replaces with first_day; first_day is at
  // least 1 because it equals a parsed head's start day.
  const std::uint32_t s =
      jan1 < std::int64_t{pre->first_day} ? pre->first_day : static_cast<std::uint32_t>(jan1);
  if (s > pre->head.end_day) return std::unexpected(later());
  return first_populated_day_at_or_after(pre->first_day, pre->head.end_day, server_head, entry, s);
}

// Unlike the year form, a start before the archive's first day is an error instead of being moved
// up to it.
std::expected<StagingPlan, std::string> plan_start_day_install(Head server_head,
                                                               const ManifestFacts& entry,
                                                               std::uint32_t start_day) {
  const auto pre = install_preamble(server_head, entry);
  if (!pre) return std::unexpected(pre.error());
  if (start_day < pre->first_day) {
    return std::unexpected(
        fmt::format("start day {} is earlier than the manifest first day; refusing", start_day));
  }
  return first_populated_day_at_or_after(pre->first_day, pre->head.end_day, server_head, entry,
                                         start_day);
}

// Scans forward from start_day to the first populated day and takes its block as the plan's first
// block. The plan keeps the requested start_day, not the populated day found, so the staged table
// begins at the requested day. For example, bytes 10000, a block at 4000 and
// reserved_head_len(start_day) 800 give staged_len 10000 - 4000 + 800 = 6800.
std::expected<StagingPlan, std::string> first_populated_day_at_or_after(std::uint32_t first_day,
                                                                        std::uint32_t end_day,
                                                                        Head server_head,
                                                                        const ManifestFacts& entry,
                                                                        std::uint32_t start_day) {
  if (start_day > end_day) {
    return std::unexpected(fmt::format(
        "start day {} is later than the manifest last year; refusing to create anything",
        start_day));
  }
  // A u64 counter lets the loop end even when end_day is the u32 maximum.
  for (std::uint64_t d = start_day; d <= end_day; ++d) {
    const auto p = archive_day_offset(server_head, first_day, static_cast<std::uint32_t>(d));
    if (!p) return std::unexpected(p.error());
    if (*p == 0) continue;
    // A nonzero entry was read inside a full head, so both days lie within the table's window.
    if (first_day > kLastArchiveDay + 1 || start_day > kLastArchiveDay + 1 ||
        *p < reserved_head_len(first_day) || *p >= entry.bytes ||
        entry.bytes - *p > UINT64_MAX - reserved_head_len(start_day)) {
      return std::unexpected(
          err("archive: day index first block offset outside the declared file"));
    }
    return StagingPlan{entry.sha256, entry.bytes - *p + reserved_head_len(start_day), *p,
                       start_day};
  }
  // Reached only when every entry from start_day through end_day is zero.
  return std::unexpected(fmt::format(
      "start day {} has no populated day at or after its first day; refusing", start_day));
}

// Reuses a local archive that starts after the plan and ends on the server's end day. Each
// populated local block becomes a copy to where the server's block for the same day sits in the
// staged file. region_first..region_last names the server bytes from the plan's first block up to
// the server's first block at or after the local start day.
std::expected<SeededRebuildPlan, std::string> plan_seeded_rebuild(Head local_head, Head server_head,
                                                                  const ManifestFacts& entry,
                                                                  const StagingPlan& plan,
                                                                  std::uint64_t local_len) {
  const auto f = manifest_day(entry.first_day);
  if (!f) return std::unexpected(err("manifest first_day missing"));
  const auto l = parse_archive_head(local_head);
  if (!l) return std::unexpected(l.error());
  const auto v = parse_archive_head(server_head);
  if (!v) return std::unexpected(v.error());
  if (v->start_day != *f) {
    return std::unexpected(err("archive: server head start day does not match manifest"));
  }
  if (l->start_day <= plan.start_day) {
    return std::unexpected(err("archive: local does not start later than the plan"));
  }
  if (l->end_day != v->end_day) {
    return std::unexpected(
        err("archive: local end day differs from the server end day; a seeded rebuild needs the "
            "same tail"));
  }
  if (local_len < reserved_head_len(l->start_day)) {
    return std::unexpected(err("archive: local file shorter than its head"));
  }
  if (local_len > entry.bytes) {
    return std::unexpected(err("archive: local file larger than the manifest declares"));
  }
  std::optional<std::uint64_t> server_first;
  for (std::uint32_t d = l->start_day; d <= l->end_day; ++d) {
    // Indexed from *f because the server table starts at the manifest first day, checked equal
    // above.
    const auto e = archive_day_offset(server_head, *f, d);
    if (!e) return std::unexpected(e.error());
    if (*e != 0) {
      server_first = *e;
      break;
    }
  }
  if (!server_first)
    return std::unexpected(err("archive: no server block for the local start day"));
  if (*server_first < plan.first_block_offset) {
    return std::unexpected(err("archive: local first block precedes the plan first block"));
  }

  struct Populated {
    std::uint32_t day;
    std::uint64_t offset;
  };
  std::vector<Populated> local;
  // Local entries are indexed from the local head's own start day; days come out ascending, and
  // the extents below need their offsets to rise with them.
  for (std::uint32_t d = l->start_day; d <= l->end_day; ++d) {
    const auto e = archive_day_offset(local_head, l->start_day, d);
    if (!e) return std::unexpected(e.error());
    if (*e != 0) local.push_back({d, *e});
  }
  if (local.empty()) return std::unexpected(err("archive: local has no populated block"));
  for (const auto& p : local) {
    if (p.offset >= local_len)
      return std::unexpected(err("archive: local block offset outside the file"));
  }

  SeededRebuildPlan out;
  const std::uint64_t staged_head = reserved_head_len(plan.start_day);
  for (std::size_t i = 0; i < local.size(); ++i) {
    const std::uint64_t offset = local[i].offset;
    // Each block runs to the next populated local block, and the last one runs to the end of the
    // local file. For example, offsets 900 and 1500 with local_len 2000 give lengths 600 and 500.
    const std::uint64_t next = i + 1 < local.size() ? local[i + 1].offset : local_len;
    if (next <= offset || next > local_len) {
      return std::unexpected(err("archive: local block extent runs past EOF or overlaps"));
    }
    const auto s = archive_day_offset(server_head, *f, local[i].day);
    if (!s) return std::unexpected(s.error());
    if (*s == 0) return std::unexpected(err("archive: local day is not populated on the server"));
    if (*s < plan.first_block_offset) {
      return std::unexpected(err("archive: local day precedes the plan first block"));
    }
    const std::uint64_t length = next - offset;
    const std::uint64_t rel = *s - plan.first_block_offset;
    // Checked sums: offsets come from files and must not wrap.
    if (rel > UINT64_MAX - staged_head || rel + staged_head > UINT64_MAX - length ||
        rel + staged_head + length > plan.staged_len) {
      return std::unexpected(err("archive: rebased block lands past the staged file"));
    }
    out.copies.push_back(BlockCopy{offset, length, rel + staged_head});
  }
  out.region_first = plan.first_block_offset;
  // This end is inclusive. When the server's first block equals the plan's first block, this is
  // region_first - 1, an empty region.
  out.region_last = *server_first - 1;
  return out;
}

// True only for the day a start-year install of that year would begin at, max(January 1, min_day),
// matching plan_start_year_install. With min_day in mid-March, min_day itself and each later
// January 1 qualify. Days below min_day, days from 2^31 up, and days in years past 10000 never do.
YearStart first_day_of_year(std::uint32_t day, std::uint32_t min_day) {
  const std::int64_t year = common::civil_from_days(day).year;
  if (day < min_day || day >= (1u << 31) || year > 10000) return YearStart{false, year};
  const std::int64_t jan1 = common::days_from_civil(year, 1, 1);
  return YearStart{std::int64_t{day} == std::max(jan1, std::int64_t{min_day}), year};
}

}  // namespace velmora::archive
