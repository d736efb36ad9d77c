/*
 * Checks the coverage reader and folder scans on archives built by the writer.
 * read_archive_coverage reads a head and its day table and is probed for its refusal texts and
 * counts, while archive_symbol_from_path and format_archive_day are tested on their own.
 * scan_archive_folder, get_coverage_matrix and get_coverage_summary_matrix list a folder, leave
 * out entries that are not readable archives, sort by symbol and serialise with a fixed key order.
 * os_error's errno mapping and the path rules of get_archive_populated_days close the file.
 */
#include "archive/coverage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace velmora::archive {
namespace {

using namespace fixtures;  // NOLINT

// A valid archive over start..end with blocks on the given days.
std::vector<std::uint8_t> archive_with_days(std::uint32_t start, std::uint32_t end,
                                            std::vector<std::uint32_t> days,
                                            bool reserve_full_table = false) {
  // One tick 60 seconds into each listed day gives that day a non-empty block.
  std::vector<aw::WriterTick> ticks;
  for (std::uint32_t d : days) ticks.push_back(tick(d, 60, 110'000, 110'010));
  aw::TickArchiveOptions o;
  o.start_day = start;
  o.end_day = end;
  o.reserve_full_table = reserve_full_table;
  return aw::archive_from_ticks(ticks, o);
}

// Builds a header and table only. table_slots sets the number of table entries apart from the day
// range, which is how a truncated table is made.
std::vector<std::uint8_t> head_only(std::uint32_t magic, std::uint32_t start, std::uint32_t end,
                                    std::uint32_t version, std::uint64_t slots) {
  aw::ArchiveSpec s;
  s.magic = magic;
  s.start_day = start;
  s.end_day = end;
  s.version = version;
  s.table_slots = slots;
  return aw::build_archive(s);
}

// Every malformed input is InvalidData with a fixed message; only an absent file is NotFound.
TEST(ReadArchiveCoverage, RefusalTexts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The legacy name is refused even though its bytes form a valid archive. The table case spans
  // 100..109, 10 days, so it needs 20 + 10 * 8 = 100 bytes but has only 20 + 9 * 8 = 92.
  const std::vector<Case> cases = {
      {"legacy name", "SIM_TICKS_BROKER_EURUSD.zelk", archive_with_days(10, 10, {10}),
       "legacy broker archive is not supported"},
      {"10 bytes", "bad.zelk", std::vector<std::uint8_t>(10, 0),
       "archive header truncated (<20 bytes)"},
      {"bad magic", "a.zelk", head_only(0x11223344, 1, 1, 2, 1), "archive: bad magic"},
      {"version 1", "a.zelk", head_only(aw::kMagic, 1, 1, 1, 1),
       "archive: unsupported version 1 (expected 2)"},
      {"start day 0", "a.zelk", head_only(aw::kMagic, 0, 3, 2, 4),
       "archive invalid day range: start_day=0 end_day=3"},
      {"end before start", "a.zelk", head_only(aw::kMagic, 9, 8, 2, 4),
       "archive invalid day range: start_day=9 end_day=8"},
      {"end day 47847", "a.zelk", head_only(aw::kMagic, 47840, 47847, 2, 8),
       "archive day out of range: start_day=47840 end_day=47847 (supported 1..=47846)"},
      {"table cut", "a.zelk", head_only(aw::kMagic, 100, 109, 2, 9),
       "archive day table truncated: need 100 bytes, have 92"},
  };
  for (const Case& c : cases) {
    const auto p = dir.write(c.file, c.bytes);
    const auto r = read_archive_coverage(p, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(r.error().kind, ArchiveErrorKind::InvalidData) << c.name;
    // Several cases share the name a.zelk, so each file is removed before the next one is written.
    std::filesystem::remove(p);
  }
  const auto missing = read_archive_coverage(dir.path() / "none.zelk", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ArchiveErrorKind::NotFound);
}

// The upper-case .ZELK extension is accepted, and the lower-case name gives the symbol EURUSD.
// available_days counts the table slots that hold a block: 4 of 10 days, so 40.0%.
TEST(ReadArchiveCoverage, CountsNonzeroSlotsOnly) {
  TempDir dir;
  // 10 days, 4 with blocks; one of them holds garbage, which coverage never looks at.
  auto bytes = archive_with_days(19'723, 19'732, {19'723, 19'725, 19'726, 19'732});
  const auto p = dir.write("sim_ticks_eurusd.ZELK", bytes);
  const auto c = read_archive_coverage(p, true);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->symbol, "EURUSD");
  EXPECT_EQ(c->source, "Velmora");
  EXPECT_EQ(c->digits, 5u);
  EXPECT_EQ(c->start_date, "2024-01-01");
  EXPECT_EQ(c->end_date, "2024-01-10");
  EXPECT_EQ(c->total_days, 10u);
  EXPECT_EQ(c->available_days, 4u);
  EXPECT_EQ(c->coverage_pct, 40.0);
  EXPECT_EQ(c->file_size_bytes, bytes.size());
  EXPECT_THAT(c->populated_days,
              ::testing::ElementsAre("2024-01-01", "2024-01-03", "2024-01-04", "2024-01-10"));
  // Passing false leaves populated_days empty.
  EXPECT_TRUE(read_archive_coverage(p, false)->populated_days.empty());

  // The last supported day is accepted.
  const auto last = read_archive_coverage(
      dir.write("late.zelk", archive_with_days(47'840, 47'846, {47'846})), true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->end_date, "2100-12-31");
}

// The folder is dropped for both separators, a case-insensitive .zelk suffix is removed, a
// sim_ticks_ or sim_ticks_broker_ prefix is removed in any case, and the rest is upper-cased. A
// name that ends in anything other than .zelk keeps that tail, and an empty rest gives an empty
// symbol.
TEST(ArchiveSymbolFromPath, Names) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sim_ticks_eurusd.ZELK", "EURUSD"},
      {"C:\\data\\sim_ticks_broker_XAUUSD.zelk", "XAUUSD"},
      {"/srv/gold.zelk", "GOLD"},
      {".zelk", ""},
      {"sim_ticks_.zelk", ""},
      {"SIM_TICKS_us30.cash.zelk", "US30.CASH"},
      {"sim_ticks_eurusd.zelk.part", "EURUSD.ZELK.PART"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(archive_symbol_from_path(in), out) << in;
}

// Day 0 is 1970-01-01 and 2'932'896 formats as 9999-12-31. The two large values are refused with
// the day quoted in the message.
TEST(FormatArchiveDay, Range) {
  EXPECT_EQ(*format_archive_day(0), "1970-01-01");
  EXPECT_EQ(*format_archive_day(47'846), "2100-12-31");
  EXPECT_EQ(*format_archive_day(2'932'896), "9999-12-31");
  EXPECT_EQ(format_archive_day(2'146'764'485).error(), "archive day out of range: day=2146764485");
  EXPECT_EQ(format_archive_day(UINT32_MAX).error(), "archive day out of range: day=4294967295");
}

// An empty folder still succeeds, with an empty archives array.
TEST(ScanArchiveFolder, EmptyFolder) {
  TempDir dir;
  const auto j = get_coverage_matrix(dir.path().string());
  ASSERT_TRUE(j);
  EXPECT_EQ(json::to_compact(*j),
            "{\"scanned_dir\":\"" + dir.path().string() + "\",\"archives\":[]}");
}

// Non-.zelk names, a directory, a legacy name, a truncated or version-1 head, a name that is not
// valid text, a symlink to a valid archive, a FIFO and a listening socket must each be skipped
// without failing the scan.
TEST(ScanArchiveFolder, LeavesOutWhatIsNotAnArchive) {
  TempDir dir;
  dir.write("notes.txt", {1, 2, 3});
  std::filesystem::create_directory(dir.path() / "x.zelk");
  dir.write("sim_ticks_broker_EURUSD.zelk", archive_with_days(10, 10, {10}));
  dir.write("bad.zelk", std::vector<std::uint8_t>(10, 0));
  dir.write("\xff\xfe.zelk", archive_with_days(10, 10, {10}));  // name is not valid text
  dir.write("old.zelk", head_only(aw::kMagic, 10, 10, 1, 1));
  const auto target = dir.write("real.bin", archive_with_days(10, 10, {10}));
  std::filesystem::create_symlink(target, dir.path() / "link.zelk");
  // A plain blocking open of a FIFO waits for a writer, so this entry checks that the scan does
  // not hang on it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.zelk").c_str(), 0600), 0);  // must not hang the scan
  // A listening socket cannot even be opened (ENXIO): it is skipped, not a scan failure.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir.path() / "sock.zelk").string();
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  // Copies the terminating zero too; the length assertion above keeps it inside sun_path.
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(sock, 1), 0);

  const auto m = scan_archive_folder(dir.path());
  ::close(sock);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->archives.empty());

  // The real archives of the folder are still listed, by both scans.
  dir.write("sim_ticks_EURUSD.zelk", archive_with_days(10, 10, {10}));
  const auto full = get_coverage_matrix(dir.path().string());
  const auto summary = get_coverage_summary_matrix(dir.path().string());
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(summary) << summary.error();
  for (const auto* archives : {&full->archives, &summary->archives}) {
    ASSERT_EQ(archives->size(), 1u);
    EXPECT_EQ((*archives)[0].symbol, "EURUSD");
  }
}

// Files are written as GBPUSD, EURUSD, XYZ but come back in symbol order. file_path is the folder
// joined with the file name.
TEST(ScanArchiveFolder, SortsBySymbolAndWritesJsonInKeyOrder) {
  TempDir dir;
  dir.write("sim_ticks_GBPUSD.zelk", archive_with_days(20'000, 20'001, {20'000}));
  dir.write("sim_ticks_EURUSD.zelk", archive_with_days(20'000, 20'003, {20'000, 20'003}));
  dir.write("sim_ticks_XYZ.zelk", archive_with_days(20'000, 20'000, {20'000}));
  const auto m = scan_archive_folder(dir.path());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->archives.size(), 3u);
  EXPECT_EQ(m->archives[0].symbol, "EURUSD");
  EXPECT_EQ(m->archives[1].symbol, "GBPUSD");
  EXPECT_EQ(m->archives[0].file_path, (dir.path() / "sim_ticks_EURUSD.zelk").string());

  // The written text, read back with its members in their order.
  const auto full = get_coverage_matrix(dir.path().string());
  ASSERT_TRUE(full);
  // ordered_json keeps members in document order, so the key list shows the order in which they
  // were written.
  const auto full_json = nlohmann::ordered_json::parse(json::to_compact(*full));
  const auto& e = full_json["archives"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("file_path", "symbol", "source", "digits", "start_date",
                                           "end_date", "start_day", "end_day", "total_days",
                                           "available_days", "coverage_pct", "file_size_bytes",
                                           "populated_days"));
  EXPECT_EQ(e["populated_days"].dump(), R"(["2024-10-04","2024-10-07"])");
  // 20'000..20'003 is 4 days with 2 populated, so 50%, still written with a decimal point as 50.0.
  EXPECT_EQ(e["coverage_pct"].dump(), "50.0");
  // The whole row, byte for byte as the command answers it.
  const std::string eurusd_path = (dir.path() / "sim_ticks_EURUSD.zelk").string();
  const std::string eurusd_size = std::to_string(std::filesystem::file_size(eurusd_path));
  EXPECT_EQ(json::to_compact(full->archives[0]),
            R"({"file_path":")" + eurusd_path +
                R"(","symbol":"EURUSD","source":"Velmora","digits":5,"start_date":"2024-10-04",)"
                R"("end_date":"2024-10-07","start_day":20000,"end_day":20003,"total_days":4,)"
                R"("available_days":2,"coverage_pct":50.0,"file_size_bytes":)" +
                eurusd_size + R"(,"populated_days":["2024-10-04","2024-10-07"]})");

  // The category callback names only EURUSD; a symbol it returns nullopt for gets 'other'. The
  // summary drops populated_days and puts category after source.
  const auto summary = get_coverage_summary_matrix(dir.path().string(), [](std::string_view s) {
    return s == "EURUSD" ? std::optional<std::string>("forex") : std::nullopt;
  });
  ASSERT_TRUE(summary);
  const auto summary_json = nlohmann::ordered_json::parse(json::to_compact(*summary));
  const auto& rows = summary_json["archives"];
  keys.clear();
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("file_path", "symbol", "source", "category", "digits",
                                     "start_date", "end_date", "start_day", "end_day", "total_days",
                                     "available_days", "coverage_pct", "file_size_bytes"));
  EXPECT_EQ(rows[0]["category"], "forex");
  EXPECT_EQ(rows[2]["category"], "other");

  // The built-in catalogue by default.
  dir.write("sim_ticks_XAUUSD.zelk", archive_with_days(20'000, 20'000, {20'000}));
  // Without a callback, a built-in catalogue applies: both pairs are forex, XAUUSD is metals and
  // XYZ is other, in symbol order.
  const auto builtin = get_coverage_summary_matrix(dir.path().string());
  ASSERT_TRUE(builtin);
  std::vector<std::string> categories;
  const auto builtin_json = nlohmann::ordered_json::parse(json::to_compact(*builtin));
  for (const auto& row : builtin_json["archives"]) categories.push_back(row["category"]);
  EXPECT_THAT(categories, ::testing::ElementsAre("forex", "forex", "metals", "other"));
}

// Listing failures return the system text with its errno: an absent path gives error 2 and a plain
// file gives error 20.
TEST(ScanArchiveFolder, FailsWhenTheFolderCannotBeListed) {
  TempDir dir;
  EXPECT_EQ(scan_archive_folder(dir.path() / "absent").error(),
            "No such file or directory (os error 2)");
  const auto file = dir.write("plain", {1});
  EXPECT_EQ(get_coverage_matrix(file.string()).error(), "Not a directory (os error 20)");
}

// EACCES and EPERM map to PermissionDenied, EBUSY and ETXTBSY to InUse, and EIO to Io, whose
// message is the system text plus its errno.
TEST(ArchiveErrors, LinuxErrnoKinds) {
  EXPECT_EQ(os_error(EACCES).kind, ArchiveErrorKind::PermissionDenied);
  EXPECT_EQ(os_error(EPERM).kind, ArchiveErrorKind::PermissionDenied);
  EXPECT_EQ(os_error(EBUSY).kind, ArchiveErrorKind::InUse);
  EXPECT_EQ(os_error(ETXTBSY).kind, ArchiveErrorKind::InUse);
  EXPECT_EQ(os_error(EIO).kind, ArchiveErrorKind::Io);
  EXPECT_EQ(os_error(EIO).message, "Input/output error (os error 5)");
}

// A valid archive yields a JSON array of dates, and a bad head passes its parse error through. The
// .part path does not exist, yet it fails on the extension, so the extension is checked before the
// file is read. A bare '.zelk' and 'zelk' fail the same check.
TEST(GetArchivePopulatedDays, PathRules) {
  TempDir dir;
  const auto good = dir.write("sim_ticks_EURUSD.ZELK", archive_with_days(19'723, 19'724, {19'724}));
  EXPECT_EQ(json::to_compact(*get_archive_populated_days(good.string())), R"(["2024-01-02"])");
  const auto bad = dir.write("bad.zelk", std::vector<std::uint8_t>(10, 0));
  EXPECT_EQ(get_archive_populated_days(bad.string()).error(),
            "archive header truncated (<20 bytes)");
  const std::string missing = (dir.path() / "sim_ticks_GBPUSD.zelk").string();
  EXPECT_EQ(get_archive_populated_days(missing).error(),
            "Selected archive file is missing or unreadable: " + missing);
  std::filesystem::create_directory(dir.path() / "folder.zelk");
  EXPECT_EQ(
      get_archive_populated_days((dir.path() / "folder.zelk").string()).error(),
      "Selected archive file is missing or unreadable: " + (dir.path() / "folder.zelk").string());
  for (const std::string& p :
       {good.string() + ".part", (dir.path() / ".zelk").string(), (dir.path() / "zelk").string()}) {
    EXPECT_EQ(get_archive_populated_days(p).error(), "archive path must have a .zelk extension")
        << p;
  }
}

}  // namespace
}  // namespace velmora::archive
