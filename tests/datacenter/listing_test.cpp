// The catalogue listing's row states and partial downloads, and the year sizes with their
// caches, against the fault server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/days.hpp"
#include "download/archive_events.hpp"
#include "download/catalog_listing.hpp"
#include "download/job_helpers.hpp"
#include "download/manifest_cache.hpp"
#include "download/year_sizes.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using nlohmann::json;
using velmora::testing::TempDir;

// Tests how catalogue rows are judged, using two tables. One maps a manifest entry plus an
// installed size and span to a row state. The other maps staging facts and a sidecar to a partial
// download or to none. The fixture tests start a fault server with scripted routes, write archives
// into a temporary folder, and check four things: the joined JSON listing, per-year sizes read
// from head requests, the retry after a failed head, and manifest cache expiry on an injected
// clock. Standalone tests cover the head cache's eviction and the start-year listing errors.
constexpr const char* kToken = "tok-listing-31";

// Every entry is EURUSD with the same file name and the digest "abcdef", so table rows differ only
// in the day range and the byte count.
ManifestEntry entry(std::optional<std::string> first, std::optional<std::string> last,
                    std::uint64_t bytes = 1000) {
  ManifestEntry e;
  e.symbol = "EURUSD";
  e.file = "sim_ticks_EURUSD.zelk";
  e.bytes = bytes;
  e.sha256 = "abcdef";
  e.first_day = std::move(first);
  e.last_day = std::move(last);
  return e;
}

TEST(CatalogRows, StateTable) {
  struct Case {
    std::string name;
    ManifestEntry e;
    std::optional<std::uint64_t> installed_bytes;
    InstalledSpan span;
    ArchiveRowState want;
  };
  using S = ArchiveRowState;
  const InstalledSpan span2020{"2020-01-02", "2024-05-01", 10, 20};
  // The rows show that only the text of the days is compared for a span change. An installed start
  // later than the catalogue's start gives StartsLater, and an earlier one gives DifferentSpan.
  // The unpadded "2020-1-2" counts as a different span rather than being read as the same day. A
  // missing last day is up to date only when nothing is installed.
  const std::vector<Case> cases = {
      {"nothing installed", entry("2020-01-02", "2024-05-01"), std::nullopt, {}, S::NotInstalled},
      {"same span and size", entry("2020-01-02", "2024-05-01"), 1000, span2020, S::UpToDate},
      {"same days, other size", entry("2020-01-02", "2024-05-01"), 999, span2020,
       S::UpdateAvailable},
      {"server has more days", entry("2020-01-02", "2024-06-01"), 1000, span2020,
       S::UpdateAvailable},
      {"installed starts later",
       entry("2020-01-02", "2024-05-01"),
       1000,
       {"2021-01-04", "2024-05-01", 1, 1},
       S::StartsLater},
      {"installed starts earlier", entry("2021-01-04", "2024-05-01"), 1000, span2020,
       S::DifferentSpan},
      {"unparsable texts differ", entry("2020-1-2", "2024-05-01"), 1000, span2020,
       S::DifferentSpan},
      {"no last day on either side", entry("2020-01-02", std::nullopt), 1000, {}, S::UpToDate},
      {"catalogue without last day", entry("2020-01-02", std::nullopt), 1000, span2020,
       S::UpdateAvailable},
  };
  for (const Case& c : cases) {
    // State names are compared instead of enum values, so a failing row prints readable text next
    // to its case name.
    EXPECT_EQ(row_state_name(decide_row_state(c.e, c.installed_bytes, c.span)),
              row_state_name(c.want))
        << c.name;
  }
}

// Builds a single-segment sidecar for the given total and digest, then sets segment 0's downloaded
// count and done flag directly.
Sidecar whole(std::uint64_t bytes, std::string digest, std::uint64_t downloaded,
              bool done = false) {
  Sidecar s = new_single_segment_sidecar(bytes, std::move(digest));
  s.segments[0].downloaded = downloaded;
  s.segments[0].done = done;
  return s;
}

TEST(CatalogRows, PartialDownloadTable) {
  const ManifestEntry e = entry("2020-01-02", "2024-05-01");
  const InstalledSpan none;
  const InstalledSpan installed{"2020-01-02", "2024-05-01", 1, 1};
  struct Case {
    std::string name;
    StagingFacts facts;
    InstalledSpan span;
    std::optional<PartialDownload> want;
  };
  // Turns date text into the day number that the sidecar keeps as its start day.
  auto with_start = [](Sidecar s, std::string_view date) {
    s.start_day = static_cast<std::uint32_t>(velmora::common::parse_date(date).value());
    return s;
  };
  // The digest check ignores letter case, so "ABCDEF" is not stale while "012345" is. A start day
  // of 2023-01-01 yields start year 2023. A start on 2023-03-01 is not a year start and yields no
  // partial download at all. Saving is offered only while the segment is not done.
  const std::vector<Case> cases = {
      {"whole download, can save until done",
       {1000, whole(1000, "abcdef", 300), 1000, 0, false},
       none,
       PartialDownload{300, 1000, std::nullopt, false, false, 1000, 0, true}},
      {"segment done: nothing to save",
       {1000, whole(1000, "abcdef", 1000, true), 1000, 0, false},
       none,
       PartialDownload{1000, 1000, std::nullopt, false, false, 1000, 0, false}},
      {"digest differs only in letter case: not stale",
       {1000, whole(1000, "ABCDEF", 5), 1000, 3, false},
       none,
       PartialDownload{5, 1000, std::nullopt, false, false, 1000, 3, true}},
      {"other digest: stale",
       {1000, whole(1000, "012345", 5), 1000, 3, false},
       none,
       PartialDownload{5, 1000, std::nullopt, false, true, 1000, 3, true}},
      {"update of the installed archive",
       {1000, whole(1000, "abcdef", 5), 1000, std::nullopt, true},
       installed,
       PartialDownload{5, 1000, std::nullopt, true, false, 1000, std::nullopt, true}},
      {"start-year download from 2023-01-01",
       {900, with_start(whole(900, "abcdef", 5), "2023-01-01"), 900, 0, false},
       none,
       PartialDownload{5, 900, 2023, false, false, 900, 0, true}},
      {"start day that is no year start",
       {900, with_start(whole(900, "abcdef", 5), "2023-03-01"), 900, 0, false},
       none,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_partial(e, c.facts, c.span), c.want) << c.name;
  }
  // A start year that begins at the catalogue's own first day.
  const ManifestEntry late = entry("2019-06-01", std::nullopt);
  const auto p = decide_partial(
      late, {900, with_start(whole(900, "abcdef", 5), "2019-06-01"), 900, 0, false}, none);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->start_year, 2019u);
  // A catalogue entry of 0 bytes has no partial download.
  EXPECT_FALSE(decide_partial(entry("2020-01-02", std::nullopt, 0),
                              {0, whole(0, "abcdef", 0), 0, 0, false}, none)
                   .has_value());
}

// Only complete 24-hour spans count: 47 hours gives 1 and 48 gives 2. A start in the future gives
// 0.
TEST(CatalogRows, AgeInWholeDays) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(whole_days_between(now - std::chrono::hours(47), now), 1u);
  EXPECT_EQ(whole_days_between(now - std::chrono::hours(48), now), 2u);
  EXPECT_EQ(whole_days_between(now + std::chrono::hours(5), now), 0u);
}

// Both caches are shared across the process, so they are cleared before and after each test to
// keep one test's manifests and heads from answering another's requests.
class ServerLists : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_manifest_cache();
    clear_server_head_cache();
    // A job-running flag left set by an earlier test is reset so each test starts with no archive
    // job running.
    archive_job_running().store(false);
  }
  void TearDown() override {
    clear_manifest_cache();
    clear_server_head_cache();
    // An empty function restores the cache's normal clock after the expiry test replaces it.
    set_manifest_cache_clock({});
  }
  ArchiveStateGuard state_;
  TempDir folder_{"dc-list"};
};

// Symbols differ in letter case and one contains a slash. The expected row order, "EUR/USD",
// "GBPUSD", "eurusd", differs from the manifest's order gbp, eur, bad, and matches ASCII order of
// the symbols.
TEST_F(ServerLists, ListingJoinsTheFolder) {
  const std::uint32_t s = kDay2024;
  const auto bytes = make_archive(s, s + 9, {s, s + 3, s + 9});
  const auto other = make_archive(s, s + 4, {s, s + 4});
  auto eur = entry_for("eurusd", "sim_ticks_EURUSD.zelk", bytes, s, s + 9);
  auto gbp = entry_for("GBPUSD", "sim_ticks_GBPUSD.zelk", other, s, s + 4);
  auto bad = entry_for("EUR/USD", "x.zelk", other, s, s + 4);
  json m = manifest_json({gbp, eur, bad});
  m["generated_at"] = "2024-02-01T00:00:00Z";
  VELMORA_START_FAULT_SERVER(server, routes({{"/manifest.json", {json{{"text", m.dump()}}}}}));
  // A local file joins a row by the entry's exact file name, not by its symbol, so the lower-case
  // symbol "eurusd" still matches sim_ticks_EURUSD.zelk.
  write_bytes(folder_.path() / "sim_ticks_EURUSD.zelk", bytes);
  write_bytes(folder_.path() / "sim_ticks_broker_EURUSD.zelk", {1, 2, 3});  // ignored
  write_bytes(folder_.path() / "sim_ticks_gbpusd.zelk", other);  // not joined: letter case
  write_bytes(folder_.path() / "garbage.zelk", {9, 9});          // unreadable: skipped

  const auto listing = build_catalog_listing(folder_.path(), server->base(), kToken);
  ASSERT_TRUE(listing.has_value()) << listing.error();
  const json got = json::parse(catalog_listing_json(*listing));
  EXPECT_EQ(got["generated_at"], "2024-02-01T00:00:00Z");
  ASSERT_EQ(got["rows"].size(), 3u);
  EXPECT_EQ(got["rows"][0]["symbol"], "EUR/USD");
  EXPECT_EQ(got["rows"][0]["state"], "not_installed");
  const json& g = got["rows"][1];
  EXPECT_EQ(g["symbol"], "GBPUSD");
  EXPECT_EQ(g["state"], "not_installed");  // the file name differs in case: not this archive
  const json& e = got["rows"][2];
  EXPECT_EQ(e["symbol"], "eurusd");
  EXPECT_EQ(e["state"], "up_to_date");
  EXPECT_EQ(e["installed_bytes"], bytes.size());
  EXPECT_EQ(e["installed_first_day"], date_of(s));
  EXPECT_EQ(e["installed_last_day"], date_of(s + 9));
  EXPECT_EQ(e["installed_days_present"], 3);
  // The archive covers s through s+9, which is 10 days, and 3 of them have data.
  EXPECT_EQ(e["installed_days_total"], 10);
  EXPECT_EQ(e["category"], "forex");
  EXPECT_TRUE(e["partial"].is_null());
  // Building the listing also stores the fetched manifest in the cache under the server's base
  // address.
  EXPECT_TRUE(lookup_manifest_cache(server->base()).has_value());
}

// The archive runs from 2023-12-01 to 40 days after 2024-01-01. Only 2023-12-03, 2024-01-04 and
// that last day hold data. Starting in 2023 therefore costs the whole archive, while starting in
// 2024 costs less and begins on 2024-01-04.
TEST_F(ServerLists, YearSizesUseBothCachesAndRetryAStaleCatalogue) {
  const std::uint32_t first =
      static_cast<std::uint32_t>(velmora::common::parse_date("2023-12-01").value());
  const std::uint32_t jan1 =
      static_cast<std::uint32_t>(velmora::common::parse_date("2024-01-01").value());
  const auto bytes = make_archive(first, jan1 + 40, {first + 2, jan1 + 3, jan1 + 40});
  const auto e = entry_for("EURUSD", "sim_ticks_EURUSD.zelk", bytes, first, jan1 + 40);
  VELMORA_START_FAULT_SERVER(server, routes({}));
  write_bytes(server->dir() / "a.zelk", bytes);
  const json serve = {{"serve", (server->dir() / "a.zelk").string()}};
  const json manifest = {{"text", manifest_json({e}).dump()}};
  server->set_routes(routes({{"/manifest.json", {manifest}}, {"/sim_ticks_EURUSD.zelk", {serve}}}));

  // A cancel flag left by an earlier job does not stop the head fetch.
  archive_cancel_flag().store(true);
  // The symbol " eurusd " comes back as "EURUSD", so surrounding spaces and letter case are
  // normalised before lookup.
  const auto sizes = archive_head_year_sizes(" eurusd ", server->base(), kToken, 2024);
  ASSERT_TRUE(sizes.has_value()) << sizes.error();
  EXPECT_EQ(sizes->symbol, "EURUSD");
  ASSERT_EQ(sizes->years.size(), 2u);
  EXPECT_EQ(sizes->years[0].year, 2023);
  EXPECT_EQ(sizes->years[0].first_day, date_of(first + 2));
  EXPECT_EQ(sizes->years[0].bytes, bytes.size());
  EXPECT_EQ(sizes->years[1].year, 2024);
  EXPECT_EQ(sizes->years[1].first_day, date_of(jan1 + 3));
  EXPECT_LT(sizes->years[1].bytes, bytes.size());

  // Asked again: no request at all.
  const auto before = server->requests().size();
  const auto again = archive_head_year_sizes("EURUSD", server->base(), kToken, 2024);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->years, sizes->years);
  EXPECT_EQ(server->requests().size(), before);

  // The head is gone from its cache and the server fails the first head request: the cached
  // catalogue is dropped, fetched again, and the second head request answers.
  clear_server_head_cache();
  // Counts taken before the call isolate this call's requests: one new manifest fetch and two head
  // requests, the 500 and then the served file.
  const auto catalogue_before = server->requests_to("/manifest.json").size();
  const auto heads_before = server->requests_to("/sim_ticks_EURUSD.zelk").size();
  server->set_routes(routes({{"/manifest.json", {manifest}},
                             {"/sim_ticks_EURUSD.zelk", {json{{"status", 500}}, serve}}}));
  const auto retried = archive_head_year_sizes("EURUSD", server->base(), kToken, 2024);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(server->requests_to("/manifest.json").size() - catalogue_before, 1u);
  EXPECT_EQ(server->requests_to("/sim_ticks_EURUSD.zelk").size() - heads_before, 2u);

  // Both head requests fail: only the second failure is reported, once.
  clear_server_head_cache();
  // The first head gets 500, and after the catalogue is fetched again the second gets 403. The
  // single error reported is the access-denied text from the 403.
  server->set_routes(
      routes({{"/manifest.json", {manifest}},
              {"/sim_ticks_EURUSD.zelk", {json{{"status", 500}}, json{{"status", 403}}}}}));
  const auto failed = archive_head_year_sizes("EURUSD", server->base(), kToken, 2024);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), error_kind_text(ArchiveErrorKind::AccessDenied));

  // After the cache's life the catalogue is fetched again.
  auto t = std::chrono::steady_clock::now();
  set_manifest_cache_clock([&t] { return t; });
  store_manifest_cache(server->base(), read_manifest(manifest_json({e}).dump()).value());
  t += std::chrono::seconds(59) + std::chrono::milliseconds(900);
  EXPECT_TRUE(lookup_manifest_cache(server->base()).has_value());
  t += std::chrono::milliseconds(100);
  EXPECT_FALSE(lookup_manifest_cache(server->base()).has_value());

  // A 33-character symbol is rejected with the user-facing message.
  EXPECT_EQ(archive_head_year_sizes(std::string(33, 'A'), server->base(), kToken, 2024).error(),
            "This archive can not be installed.");
}

// The ninth insert evicts S0, the first one stored, while S1 through S8 remain. A lookup hits only
// when the symbol, the digest compared with case, and the number all match.
TEST(ServerHeadCache, NinthHeadDropsTheOldest) {
  clear_server_head_cache();
  for (int i = 0; i < 9; ++i) {
    remember_server_head(fmt::format("S{}", i), "d", 1,
                         std::make_shared<const std::vector<std::uint8_t>>(1, i));
  }
  EXPECT_EQ(lookup_server_head("S0", "d", 1), nullptr);
  ASSERT_NE(lookup_server_head("S1", "d", 1), nullptr);
  EXPECT_EQ(lookup_server_head("S8", "d", 1)->at(0), 8);
  EXPECT_EQ(lookup_server_head("S8", "D", 1), nullptr);  // digests compare exactly
  EXPECT_EQ(lookup_server_head("S8", "d", 2), nullptr);
  clear_server_head_cache();
}

TEST(StartYears, ListAndItsFailures) {
  const std::uint32_t first =
      static_cast<std::uint32_t>(velmora::common::parse_date("2023-12-01").value());
  const auto bytes = make_archive(first, first + 80, {first + 1, first + 50});
  const auto e = entry_for("EURUSD", "sim_ticks_EURUSD.zelk", bytes, first, first + 80);
  // The head is the archive's bytes from the start through server_head_end(first) inclusive.
  const std::vector<std::uint8_t> head(
      bytes.begin(), bytes.begin() + static_cast<long>(server_head_end(first) + 1));
  // The archive ends 80 days after 2023-12-01, inside 2024, so with a limit of 2030 only 2023 and
  // 2024 are listed.
  const auto years = list_start_years(head, e, first, 2030);
  ASSERT_TRUE(years.has_value()) << years.error();
  ASSERT_EQ(years->years.size(), 2u);  // 2025 and later have no data: left out
  EXPECT_EQ(years->years[0].first_day, date_of(first + 1));

  // A head shortened to this length fails the index check with an error, and no year list is
  // returned.
  const std::vector<std::uint8_t> cut(head.begin(), head.begin() + 20 + 8 * 40);
  // The head check finds the cut before any year is listed.
  EXPECT_EQ(list_start_years(cut, e, first, 2030).error(), "archive: truncated day index table");

  // A server file name whose case differs from the symbol is refused, and so is an entry with no
  // first day, each with its own error text.
  auto wrong_case = e;
  wrong_case.file = "sim_ticks_eurusd.zelk";
  EXPECT_EQ(catalog_start_day({wrong_case}, "EURUSD").error(),
            "the server's file name for this symbol is not usable");
  auto no_first = e;
  no_first.first_day.reset();
  EXPECT_EQ(catalog_start_day({no_first}, "EURUSD").error(),
            "manifest first_day missing: start-year install requires manifest first day");
}

}  // namespace
}  // namespace velmora::download
