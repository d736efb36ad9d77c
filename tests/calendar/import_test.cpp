/*
 * Tests the calendar importer. parse_canonical_calendar is checked on master texts: trimming,
 * upper-casing, dropping rows while still counting them, and turning figures into text.
 * import_calendar_file is run end to end, from files written in one temporary folder into a
 * separate workspace. Each import test reads back calendar_events.json and
 * calendar_provenance.json. The cases cover the order in which layouts are tried, UTF-16 decoding,
 * routing of .bin files, refusals that leave both files byte for byte unchanged, a size limit
 * applied before reading, and other programs' files left in place.
 */
#include "calendar/import.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "calendar/hashes.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::calendar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Currency " usd " and name " CPI " are padded so tests can see them trimmed and upper-cased. rest
// is pasted before the closing brace and must begin with a comma.
std::string row(std::string_view id, std::int64_t time_msc, std::string_view rest = {}) {
  return fmt::format(
      R"({{"id":"{}","time_msc":{},"currency":" usd ","impact":2,"name":" CPI "{}}})", id, time_msc,
      rest);
}

// An unreadable store records a failure and returns no events. A caller's size check then fails
// instead of reading past the end.
std::vector<CalendarEventPayload> stored(const fs::path& ws) {
  auto events = read_calendar_store(read_text(ws / "calendar_events.json"));
  EXPECT_TRUE(events.has_value());
  return events ? *events : std::vector<CalendarEventPayload>{};
}

TEST(CanonicalMaster, DropsRowsInOrderAndADroppedRowStillClaimsItsId) {
  // Trace: "a" is kept and " a " trims to the claimed "a". "b" at time 0 is dropped but claims
  // "b", so the later "b" goes too. "c" has impact 4, the next row has a blank id and "d" a blank
  // name. Only "e" and the first "a" remain.
  const std::string text =
      "[" + row("a", 1'700'000'000'500) + "," + row(" a ", 1'700'000'001'000) +
      "," +                // same id once trimmed
      row("b", 0) + "," +  // dropped, claims "b"
      row("b", 1'700'000'002'000) + "," +
      R"({"id":"c","time_msc":1700000003000,"impact":4,"name":"x"},)"
      R"({"id":" ","time_msc":1700000004000,"impact":1,"name":"x"},)"
      R"({"id":"d","time_msc":1700000005000,"currency":"eur","impact":1,"name":"  "},)"
      R"({"id":"e","time_msc":1600000000000,"currency":"\u00e9ur","impact":3,"name":"E"}])";
  const auto master = parse_canonical_calendar(text);
  ASSERT_TRUE(master.has_value()) << master.error();
  // items counts every row read, kept or dropped.
  EXPECT_EQ(master->items, 8u);
  ASSERT_EQ(master->events.size(), 2u);
  // é becomes É under Unicode case rules. The event sorts first because its time is earlier.
  EXPECT_EQ(master->events[0].currency, "\xC3\x89UR");  // Unicode upper case, sorted first
  const CalendarEventPayload& a = master->events[1];
  // The stored id is fnv1a64 of the trimmed text id.
  EXPECT_EQ(a.id, fnv1a64("a"));
  EXPECT_EQ(a.time, 1'700'000'000);
  EXPECT_EQ(a.currency, "USD");
  EXPECT_EQ(a.name, "CPI");
}

TEST(CanonicalMaster, FiguresBecomeTextAndOtherTypesMakeTheMasterUnreadable) {
  const struct {
    std::string_view given;
    std::string_view stored;
  } figures[] = {{"250", "250"}, {"1.5e3", "1500"}, {"2.0", "2"},     {"1.5", "1.5"},
                 {"-3", "-3"},   {"null", ""},      {"true", "true"}, {"\" 3.1% \"", "3.1%"}};
  for (const auto& f : figures) {
    const auto m = parse_canonical_calendar(
        "[" + row("x", 1'700'000'000'000, fmt::format(R"(,"actual":{},"revised":null)", f.given)) +
        "]");
    ASSERT_TRUE(m.has_value()) << f.given << ": " << m.error();
    ASSERT_EQ(m->events.size(), 1u);
    EXPECT_EQ(m->events[0].actual, f.stored) << f.given;
  }
  const struct {
    std::string text;
    std::string message;
  } unreadable[] = {
      {"[" + row("x", 1, R"(,"actual":[1])") + "]",
       "invalid type: sequence, expected a figure (string, number, boolean or null) at line 1 "
       "column 78"},
      {"[" + row("x", 1, R"(,"revised":{})") + "]",
       "invalid type: map, expected a figure (string, number, boolean or null) at line 1 column "
       "79"},
      {R"([{"id":null,"time_msc":1,"impact":1}])",
       "invalid type: null, expected a string at line 1 column 11"},
      {R"([{"id":"x","time_msc":"1","impact":1}])",
       "invalid type: string \"1\", expected i64 at line 1 column 25"},
      {R"([{"id":"x","impact":1}])", "missing field `time_msc` at line 1 column 22"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
  };
  for (const auto& u : unreadable) {
    const auto m = parse_canonical_calendar(u.text);
    ASSERT_FALSE(m.has_value()) << u.text;
    EXPECT_EQ(m.error(), u.message) << u.text;
  }
}

// ws_ is the workspace that receives the store. src_ holds the source files written by file().
class CalendarImport : public ::testing::Test {
 protected:
  velmora::testing::TempDir ws_{"calimport"};
  velmora::testing::TempDir src_{"calsrc"};
  fs::path file(std::string_view name, std::string_view text) {
    const fs::path p = src_.path() / name;
    write_text(p, text);
    return p;
  }
  // Passes the bytes on unchanged as a string_view over the same memory.
  fs::path file(std::string_view name, const std::vector<std::uint8_t>& bytes) {
    return file(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

TEST_F(CalendarImport, InstallsTheMasterAndRecordsWhereItCameFrom) {
  const std::string text = "[" + row("a", 1'700'000'000'000, R"(,"actual":"x\u0001")") + "," +
                           row("b", 1'700'000'060'000) + "]";
  const fs::path path = file("calendar_master.json", text);
  const auto n = import_calendar_file(path, ws_.path());
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 1u);
  const auto record = read_calendar_provenance(ws_.path());
  ASSERT_TRUE(record.has_value());
  const std::string store = read_text(ws_.path() / "calendar_events.json");
  // Digest and length describe the installed store, not the source. The source's own digest is in
  // sources[0].
  EXPECT_EQ(record->master_sha256, sha256_hex(store));
  EXPECT_EQ(record->master_bytes, store.size());
  EXPECT_EQ(record->master_event_count, 1u);
  // The earliest event is b's, because a was rejected.
  EXPECT_EQ(record->earliest_event_msc, 1'700'000'060'000);
  // A plain file import records no source JSON digest.
  EXPECT_EQ(record->source_json_sha256, std::nullopt);
  ASSERT_EQ(record->sources.size(), 1u);
  EXPECT_EQ(record->sources[0],
            (CalendarSourceRecord{.url = path.string(),
                                  .role = "explicit_import",
                                  .http_status = 0,
                                  .payload_bytes = text.size(),
                                  .payload_sha256 = sha256_hex(text),
                                  .events_accepted = 1,
                                  .events_rejected = 1,
                                  .rejection_reason = "control character in figure"}));
}

TEST_F(CalendarImport, TakesTheFirstLayoutThatYieldsEvents) {
  // Layouts are tried in order: canonical master, other JSON, JSON lines, then CSV. A byte-order
  // mark sends the master to the other-JSON reader, so its id is not fnv1a64("a"). An id of 0
  // skips the id check.
  const std::string master = "[" + row("a", 1'700'000'000'000) + "]";
  const struct {
    const char* what;
    std::string text;
    std::uint64_t id;  // of the one event installed
  } cases[] = {
      {"canonical master", master, fnv1a64("a")},
      {"with a byte-order mark: read as other JSON", "\xEF\xBB\xBF" + master, 0},
      {"numeric ids are no master", R"([{"id":42,"time_msc":1700000000000,"name":"CPI"}])", 42},
      {"JSON lines", "{\"id\":\"5\",\"time\":1700000000,\"name\":\"CPI\"},\n[\n", 5},
      {"CSV", "time,currency,impact,name\n2023-11-14 22:13:20,usd,high,CPI\n", 0},
  };
  for (const auto& c : cases) {
    // The same file name is reused for each case. Each import replaces the store, so stored sees
    // only that case's event.
    const auto n = import_calendar_file(file("in.txt", c.text), ws_.path());
    ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error();
    const auto events = stored(ws_.path());
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].time_msc, 1'700'000'000'000) << c.what;
    if (c.id != 0) {
      EXPECT_EQ(events[0].id, c.id) << c.what;
    }
  }
}

TEST_F(CalendarImport, DecodesUtf16WithAByteOrderMark) {
  const std::string wanted_name = "Caf\xC3\xA9 \xF0\x9F\x98\x80";
  const std::u16string text =
      u"[{\"id\":\"7\",\"time_msc\":1700000000000,\"name\":\"Caf\u00e9 \U0001F600\"}]";
  // The same text is tried with each byte order. The emoji becomes a surrogate pair, which must
  // come out as one four-byte UTF-8 character.
  for (const bool little : {true, false}) {
    std::vector<std::uint8_t> bytes =
        little ? std::vector<std::uint8_t>{0xFF, 0xFE} : std::vector<std::uint8_t>{0xFE, 0xFF};
    for (const char16_t u : text) {
      const auto lo = static_cast<std::uint8_t>(u & 0xFF), hi = static_cast<std::uint8_t>(u >> 8);
      bytes.push_back(little ? lo : hi);
      bytes.push_back(little ? hi : lo);
    }
    bytes.push_back(0x41);  // a final odd byte is ignored
    ASSERT_TRUE(import_calendar_file(file("u16.json", bytes), ws_.path()).has_value());
    EXPECT_EQ(stored(ws_.path())[0].name, wanted_name);
  }
  // A lone high surrogate decodes to U+FFFD, and the A after it survives.
  EXPECT_EQ(decode_calendar_text(std::vector<std::uint8_t>{0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}),
            "\xEF\xBF\xBD"
            "A");  // an unpaired surrogate
  // An invalid UTF-8 byte is replaced by U+FFFD without losing its neighbours.
  EXPECT_EQ(decode_calendar_text(testing::bytes_of("a\xFF"
                                                   "b")),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(CalendarImport, RoutesSoft4fxFilesByNameAndByLastResort) {
  const std::vector<testing::Soft4fxRecord> records = {
      {1'700'000'000, "usd", 1, "NFP", "n/a", "200K", "150K"},
      {1'700'000'000, "USD", 1, " NFP ", "", "", ""},  // the same key once trimmed
      {1'700'000'100, "EUR", 0, "ECB", "", "", ""},    // unknown impact
  };
  const auto bytes = testing::soft4fx_file(records);
  const struct {
    const char* name;
    std::string_view role;
  } cases[] = {
      {"cal.BIN", "soft4fx_bin"}, {"cal.dat", "explicit_import"}, {".bin", "explicit_import"}};
  for (const auto& c : cases) {
    const auto n = import_calendar_file(file(c.name, bytes), ws_.path());
    ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error();
    EXPECT_EQ(*n, 1u);
    const auto events = stored(ws_.path());
    ASSERT_EQ(events.size(), 1u);
    // Records with impact 1 become impact 3, and "n/a" becomes an empty actual.
    EXPECT_EQ(events[0].impact, 3);  // 1 is high in the file
    EXPECT_EQ(events[0].actual, "");
    const auto record = read_calendar_provenance(ws_.path());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->sources[0].role, c.role) << c.name;
    if (c.role == "soft4fx_bin") {
      // The binary route counts both dropped records, the trimmed duplicate and the impact 0 one,
      // and names the duplicate key.
      EXPECT_EQ(record->sources[0].events_rejected, 2u);
      EXPECT_EQ(record->sources[0].rejection_reason, "duplicate key");
    } else {
      EXPECT_EQ(record->sources[0].events_rejected, 0u);
    }
  }
}

TEST_F(CalendarImport, RefusesWhatHoldsNoEventAndLeavesTheStoreAsItWas) {
  ASSERT_TRUE(
      import_calendar_file(file("ok.json", "[" + row("a", 1'700'000'000'000) + "]"), ws_.path())
          .has_value());
  const std::string before = read_text(ws_.path() / "calendar_events.json");
  const std::string provenance_before = read_text(ws_.path() / "calendar_provenance.json");
  // all5.bin holds a single record with impact 5, which no mapping accepts. short.bin declares
  // three records but holds one, so it is not read as a bin file.
  auto all_impact_5 = testing::soft4fx_file({{1'700'000'000, "USD", 5, "x", "", "", ""}});
  auto short_bin = testing::soft4fx_file({{1'700'000'000, "USD", 1, "x", "", "", ""}}, 1, 2, 3);
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty.json", "", "No valid economic calendar events found in file"},
      {"junk.txt", "hello", "No valid economic calendar events found in file"},
      {"bad.json", R"([{"title":"x","time":1700000000,"impact":7}])",
       "Every event in the file failed structural validation"},
      {"all5.bin", std::string(all_impact_5.begin(), all_impact_5.end()),
       "Soft4FX bin held zero valid events"},
      {"short.bin", std::string(short_bin.begin(), short_bin.end()),
       "No valid economic calendar events found in file"},
  };
  for (const auto& c : cases) {
    const auto n = import_calendar_file(file(c.name, c.text), ws_.path());
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error(), c.error) << c.name;
    // Every refusal must leave the store and its provenance as they were, byte for byte.
    EXPECT_EQ(read_text(ws_.path() / "calendar_events.json"), before) << c.name;
    EXPECT_EQ(read_text(ws_.path() / "calendar_provenance.json"), provenance_before) << c.name;
  }
  // A missing source file is refused as well.
  EXPECT_FALSE(import_calendar_file(src_.path() / "missing.json", ws_.path()).has_value());
}

// A file past the limit is refused by its size alone: not a byte of it is held.
TEST_F(CalendarImport, AFileOverTheSizeLimitIsRefusedBeforeItIsRead) {
  for (const char* name : {"huge.json", "huge.bin"}) {
    const fs::path big = src_.path() / name;
    write_text(big, "");
    // resize_file makes a 1 GiB file that is larger than the 536870912-byte (2^29) limit but holds
    // no data.
    fs::resize_file(big, std::uint64_t{1} << 30);  // sparse: no disk is used
    testing::reset_heap_peak();
    const auto n = import_calendar_file(big, ws_.path());
    // Heap growth under 1 MiB shows that the size alone refused the file and none of it was read.
    EXPECT_LT(testing::heap_peak_growth(), std::size_t{1} << 20) << name;
    ASSERT_FALSE(n.has_value()) << name;
    EXPECT_EQ(n.error(), "file is larger than 536870912 bytes") << name;
    fs::remove(big);
  }
  // No refused import ever created a store in the fresh workspace.
  EXPECT_FALSE(fs::exists(ws_.path() / "calendar_events.json"));
}

// The workspace is the terminal's shared folder: files named like per-currency calendars there
// belong to other programs and survive an import.
TEST_F(CalendarImport, LeavesOtherProgramsCalendarFilesAlone) {
  // Per-currency names in either case, and one with an empty currency, must all keep their
  // "theirs" content.
  for (const char* name : {"calendar_USD.json", "calendar_usd.json", "calendar_.json"}) {
    write_text(ws_.path() / name, "theirs");
  }
  ASSERT_TRUE(
      import_calendar_file(file("m.json", "[" + row("a", 1'700'000'000'000) + "]"), ws_.path())
          .has_value());
  for (const char* name : {"calendar_USD.json", "calendar_usd.json", "calendar_.json"}) {
    EXPECT_EQ(read_text(ws_.path() / name), "theirs") << name;
  }
}

TEST(CalendarImportNames, BinExtensionIsTheLastDotNotLeading) {
  // The check ignores case and looks only at the text after the last dot. A name that is only
  // ".bin" has no extension.
  EXPECT_TRUE(has_bin_extension("x/cal.BIN"));
  EXPECT_TRUE(has_bin_extension("a.b.bin"));
  EXPECT_FALSE(has_bin_extension(".bin"));
  EXPECT_FALSE(has_bin_extension("cal.bin.json"));
  EXPECT_FALSE(has_bin_extension("bin"));
}

}  // namespace
}  // namespace velmora::calendar
