/*
 * Tests the request layer of the archive download against a scripted fault server: catalogue
 * fetching and strict parsing, entry lookup and change comparison, the HEAD probe, the ranged
 * prefix and server-head fetches, and the header readers that turn answers into typed errors. Most
 * tests give the server a route answering each request from a list of scripted answers, run one
 * case per answer, and compare the typed result. Many tests also inspect the requests the server
 * logged, such as their range, If-Range and credential headers. The process-wide cancel flag is
 * used to show that a cancelled fetch sends nothing at all.
 */
#include "download/requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using MK = ManifestFetchError::Kind;
using AK = ArchiveFetchError::Kind;
using R = UpdateFallbackReason;

// This token must appear after "Bearer " in every logged catalogue request.
constexpr const char* kToken = "tok-requests-7f3a";

// A failed creation is recorded as a test failure through EXPECT, and each call builds its own
// client from test_settings.
HttpClient client() {
  auto c = HttpClient::create(test_settings());
  EXPECT_TRUE(c.has_value());
  return *c;
}

HttpHeaders headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  HttpHeaders h;
  for (const auto& [n, v] : list) h.add(n, v);
  return h;
}

// A fixed seed gives the same bytes on every run, so served files and their expected slices are
// reproducible.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// ---- catalogue --------------------------------------------------------------------------------

TEST(Catalogue, RefusalsOfTheServerBecomeTypedErrors) {
  // The body has two leading spaces, 300 'a' and then 200 'b'. The expected text keeps "HTTP 401:
  // " plus exactly 200 'a', so the body is trimmed and then cut at 200 characters.
  const std::string long_body = "  " + std::string(300, 'a') + std::string(200, 'b') + "  ";
  VELMORA_START_FAULT_SERVER(server, routes({}));
  struct Case {
    std::string name;
    json answer;
    ManifestFetchError expected;
  };
  // Each field defaults to empty or zero, so a case only names the parts it expects to be set.
  auto err = [](MK kind, std::string text = {}, std::string gate = {}, std::uint64_t retry = 0,
                std::uint16_t status = 0) {
    ManifestFetchError e;
    e.kind = kind;
    e.text = std::move(text);
    e.gate = std::move(gate);
    e.retry_after = retry;
    e.status = status;
    return e;
  };
  std::vector<Case> cases = {
      {"401 with a long body", json{{"status", 401}, {"text", long_body}},
       err(MK::CredentialRejected, "HTTP 401: " + std::string(200, 'a'))},
      {"429 with seconds",
       json{{"status", 429}, {"headers", header_list({{"Retry-After", "120"}})}},
       err(MK::RateLimited, {}, {}, 120)},
      {"429 with a date",
       json{{"status", 429},
            {"headers", header_list({{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}})}},
       err(MK::RateLimited)},
      {"429 without retry-after", json{{"status", 429}}, err(MK::RateLimited)},
      {"500", json{{"status", 500}, {"text", " server broke \n"}},
       err(MK::StatusError, "server broke", {}, 0, 500)},
      {"503", json{{"status", 503}}, err(MK::StatusError, "", {}, 0, 503)},
      {"404", json{{"status", 404}, {"text", "no"}}, err(MK::StatusError, "no", {}, 0, 404)},
  };
  // Each known gate is passed through as the error's gate; an unknown gate or a missing header
  // both read as "unknown".
  for (const std::string gate : {"path", "rate", "scope", "denied", "volume", "concurrency"}) {
    cases.push_back({"403 " + gate,
                     json{{"status", 403}, {"headers", header_list({{"x-zelk-gate", gate}})}},
                     err(MK::AccessDenied, {}, gate)});
  }
  cases.push_back({"403 with an unknown gate",
                   json{{"status", 403}, {"headers", header_list({{"x-zelk-gate", "moon"}})}},
                   err(MK::AccessDenied, {}, "unknown")});
  cases.push_back(
      {"403 without a gate", json{{"status", 403}}, err(MK::AccessDenied, {}, "unknown")});
  const HttpClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The same client is reused for every case; only the server's scripted answer changes.
    server->set_routes(routes({{"/manifest.json", {k.answer}}}));
    const auto got = fetch_archive_manifest(c, server->base(), kToken);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), k.expected);
  }
}

TEST(Catalogue, NoAnswerIsATransportError) {
  // An address that gives no answer maps to the Transport kind with a non-empty text, unlike an
  // HTTP refusal.
  const auto got = fetch_archive_manifest(client(), "https://127.0.0.1:1", kToken);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, MK::Transport);
  EXPECT_FALSE(got.error().text.empty());
}

TEST(Catalogue, RequestsTheUncompressedCatalogueWithTheCredentialFromAnyBaseForm) {
  const auto entry = ManifestEntry{"EURUSD", "/EURUSD.zelk", "v2", 10, "ab", {}, {}, {}, {}, ""};
  VELMORA_START_FAULT_SERVER(
      server, routes({{"/manifest.json", {json{{"text", manifest_json({entry}).dump()}}}}}));
  const HttpClient c = client();
  // Zero, one or several trailing slashes on the base all reach /manifest.json.
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    const auto got = fetch_archive_manifest(c, server->base() + suffix, kToken);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_EQ(got->archives.size(), 1u);
    EXPECT_EQ(got->archives[0].symbol, "EURUSD");
  }
  // The process-wide catalogue client reads the same way.
  ASSERT_TRUE(fetch_archive_manifest(server->base(), kToken).has_value());
  const auto logged = server->requests_to("/manifest.json");
  // There are four requests: three through the explicit client and one through the process-wide
  // client. Each must carry the bearer credential and ask for identity encoding.
  ASSERT_EQ(logged.size(), 4u);
  for (const auto& r : logged) {
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("accept-encoding"), "identity");
  }
  // archive_address collapses repeated slashes both at the end of the base and at the start of the
  // file path.
  EXPECT_EQ(archive_address("https://h///", "//a/b.zelk"), "https://h/a/b.zelk");
}

TEST(Catalogue, ReadingIsStrict) {
  const std::string entry =
      R"({"symbol":"EURUSD","file":"f","format":"v2","bytes":5,"sha256":"ab")";
  // Builds a catalogue document with the required top-level keys, optional extra keys and the
  // given entries, so each case varies only one thing.
  auto doc = [&](const std::string& entries, const std::string& extra = "") {
    return R"({"schema":"s","generated_at":"g","lag_days":1)" + extra + R"(,"archives":[)" +
           entries + "]}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" for accepted
  };
  // Unknown keys and a null note are accepted, while a null mtime, a missing field, a repeated
  // key, a negative size or trailing text are refused with the quoted message.
  const std::vector<Case> cases = {
      {"minimal", doc(entry + "}"), ""},
      {"note null", doc(entry + "}", R"(,"note":null)"), ""},
      {"unlisted keys", doc(entry + R"(,"colour":"red"})", R"(,"extra":[1,2])"), ""},
      {"mtime null", doc(entry + R"(,"mtime_utc":null})"), "invalid type: null, expected a string"},
      {"no archives", R"({"schema":"s","generated_at":"g","lag_days":1})",
       "missing field `archives`"},
      {"entry without sha256",
       doc(entry + "}," + R"({"symbol":"X","file":"f","format":"v2","bytes":5})"),
       "missing field `sha256`"},
      {"repeated key", doc(entry + R"(,"bytes":6})"), "duplicate field `bytes`"},
      {"negative bytes",
       doc(R"({"symbol":"EURUSD","file":"f","format":"v2","bytes":-5,"sha256":"ab"})"),
       "invalid value: integer `-5`, expected u64"},
      {"trailing text", doc(entry + "}") + " x", "trailing characters"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto m = read_manifest(k.text);
    if (k.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error();
      // An accepted minimal entry reads its absent mtime as "" but leaves note and first_day empty
      // optionals.
      EXPECT_EQ(m->archives[0].mtime_utc, "");
      EXPECT_FALSE(m->note.has_value());
      EXPECT_FALSE(m->archives[0].first_day.has_value());
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_THAT(m.error(), HasSubstr(k.error));
    }
  }
  // A null last_day is accepted here even though a null mtime_utc is refused above.
  const auto full = read_manifest(doc(
      entry +
          R"(,"first_day":"2020-01-01","last_day":null,"certified_through":"c","baseline_sha256":"b","mtime_utc":"t"})",
      R"(,"note":"hello")"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->note, "hello");
  EXPECT_EQ(full->archives[0].first_day, "2020-01-01");
  EXPECT_FALSE(full->archives[0].last_day.has_value());
  EXPECT_EQ(full->archives[0].certified_through, "c");
  EXPECT_EQ(full->archives[0].mtime_utc, "t");
}

TEST(Catalogue, AnUnreadableOrOversizedBodyIsMalformedWithItsLength) {
  const std::string bad = R"({"schema":"s","generated_at":"g","lag_days":1})";
  // The two scripted answers are used in order: first a body missing `archives`, then a body 10
  // bytes over kMaxCatalogueBytes.
  VELMORA_START_FAULT_SERVER(
      server,
      routes({{"/manifest.json",
               {json{{"text", bad}}, json{{"text", std::string(kMaxCatalogueBytes + 10, ' ')}}}}}));
  const HttpClient c = client();
  const auto first = fetch_archive_manifest(c, server->base(), kToken);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, MK::Malformed);
  EXPECT_THAT(first.error().text, HasSubstr("missing field `archives`"));
  // A parse failure carries the body's byte count in parentheses after the parser's message.
  EXPECT_THAT(first.error().text, HasSubstr("(" + std::to_string(bad.size()) + " bytes)"));
  const auto second = fetch_archive_manifest(c, server->base(), kToken);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, MK::Malformed);
  EXPECT_EQ(second.error().text, "the catalogue is larger than the limit of 16777216 bytes");
}

TEST(Catalogue, EntryLookupIgnoresCaseTakesTheFirstAndGivesNoneOnFailure) {
  auto e1 = ManifestEntry{"EURUSD", "first.zelk", "v2", 10, "aa", {}, {}, {}, {}, ""};
  auto e2 = ManifestEntry{"eurusd", "second.zelk", "v2", 11, "bb", {}, {}, {}, {}, ""};
  // The catalogue holds two entries differing only in case, and the second request is answered
  // with 401.
  VELMORA_START_FAULT_SERVER(
      server, routes({{"/manifest.json",
                       {json{{"text", manifest_json({e1, e2}).dump()}}, json{{"status", 401}}}}}));
  const HttpClient c = client();
  // The lookup ignores case, and of the two matching entries it returns the first listed.
  const auto found = find_manifest_entry(c, server->base(), kToken, "eurusd");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->file, "first.zelk");
  // Each lookup fetches the catalogue again, so the 401 answer makes it give none.
  EXPECT_FALSE(find_manifest_entry(c, server->base(), kToken, "EURUSD").has_value());  // 401 now
}

TEST(Catalogue, EntryChangeComparesTheArchiveNotItsDescription) {
  const ManifestEntry base{"EURUSD",     "f.zelk",     "v2", 10, "abcd",
                           "2020-01-01", "2020-02-01", {},   {}, "t1"};
  auto with = [&](auto change) {
    ManifestEntry e = base;
    change(e);
    return e;
  };
  // Changes to the mtime, the format, the letter case of sha256 or the symbol do not count as a
  // change of the archive.
  EXPECT_FALSE(catalogue_entry_changed(base, with([](auto& e) { e.mtime_utc = "t2"; })));
  EXPECT_FALSE(catalogue_entry_changed(base, with([](auto& e) { e.format = "v3"; })));
  EXPECT_FALSE(catalogue_entry_changed(base, with([](auto& e) { e.sha256 = "ABCD"; })));
  EXPECT_FALSE(catalogue_entry_changed(base, with([](auto& e) { e.symbol = "eurusd"; })));
  const auto moved = with([](auto& e) { e.file = "g.zelk"; });
  // A change returns the new entry rather than a plain flag.
  EXPECT_EQ(catalogue_entry_changed(base, moved), moved);
  EXPECT_TRUE(catalogue_entry_changed(base, with([](auto& e) { e.bytes = 11; })));
  EXPECT_TRUE(catalogue_entry_changed(base, with([](auto& e) { e.last_day.reset(); })));
  EXPECT_TRUE(catalogue_entry_changed(base, with([](auto& e) { e.first_day = "2019-01-01"; })));
  // A day before the epoch reads as 0, and 2020-01-01 reads as day 18262.
  EXPECT_EQ(parse_catalog_day(std::string("1969-12-31")), 0u);
  EXPECT_EQ(parse_catalog_day(std::string("2020-01-01")), 18'262u);
  // Dates must be written with two-digit month and day, so "2020-1-1" is refused.
  EXPECT_FALSE(parse_catalog_day(std::string("2020-1-1")));
  EXPECT_FALSE(parse_catalog_day(std::nullopt));
}

// ---- HEAD probe -------------------------------------------------------------------------------

TEST(HeadProbe, ValidatorsAndLength) {
  VELMORA_START_FAULT_SERVER(server, routes({}));
  struct Case {
    std::string name;
    json answer;
    std::optional<ArchiveHeadInfo> expected;
  };
  const std::string lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  // A strong ETag is trimmed and kept. A weak one, with W/ in either case, gives no validator and
  // also hides Last-Modified, while Last-Modified alone is used. The length accepts a leading plus
  // but no trailing letter, and an error status gives no result.
  const std::vector<Case> cases = {
      {"strong etag", json{{"text", "12345"}, {"headers", header_list({{"ETag", " \"v1\" "}})}},
       ArchiveHeadInfo{5, "\"v1\""}},
      {"weak etag hides last-modified",
       json{{"text", "12345"},
            {"headers", header_list({{"ETag", "W/\"v1\""}, {"Last-Modified", lm}})}},
       ArchiveHeadInfo{5, std::nullopt}},
      {"lower-case weak etag",
       json{{"text", "1"}, {"headers", header_list({{"ETag", "w/\"v1\""}, {"Last-Modified", lm}})}},
       ArchiveHeadInfo{1, std::nullopt}},
      {"last-modified alone",
       json{{"text", "12"}, {"headers", header_list({{"Last-Modified", lm}})}},
       ArchiveHeadInfo{2, lm}},
      {"length with a letter", json{{"content_length", "12a"}},
       ArchiveHeadInfo{std::nullopt, std::nullopt}},
      {"length with a plus", json{{"content_length", "+12"}}, ArchiveHeadInfo{12, std::nullopt}},
      {"error status", json{{"status", 500}}, std::nullopt},
  };
  const HttpClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server->set_routes(routes({{"/a.zelk", {k.answer}}}));
    EXPECT_EQ(probe_archive_head_request(c, server->url("/a.zelk"), kToken), k.expected);
  }
  // The probe is sent as a HEAD request, not a GET.
  EXPECT_EQ(server->requests_to("/a.zelk").front().method, "HEAD");
  EXPECT_FALSE(probe_archive_head_request(c, "https://127.0.0.1:1/x", kToken).has_value());
}

// ---- prefix and server head -------------------------------------------------------------------

TEST(ArchivePrefix, OutcomesByAnswer) {
  ArchiveStateGuard state;
  const auto file = random_bytes(1000);
  VELMORA_START_FAULT_SERVER(server, routes({}));
  write_bytes(server->dir() / "a.zelk", file);
  const std::string served = (server->dir() / "a.zelk").string();
  // The prefix asked for is bytes 0 through 99, the first 100 bytes of a 1000-byte file.
  const std::vector<std::uint8_t> head(file.begin(), file.begin() + 100);
  struct Case {
    std::string name;
    json answer;
    ArchivePrefixOutcome expected;
  };
  // Only an exact 206 answer yields the bytes. A wrong total, start, unreadable total or extra
  // byte is a mismatch, and a short body is a transfer error. A 416 counts as an ignored range,
  // while 401, 403 and 429 become typed errors, with the gate trimmed and lowercased.
  const std::vector<Case> cases = {
      {"honoured", json{{"serve", served}}, head},
      {"whole file instead", json{{"serve", served}, {"ignore_range", true}},
       R::ServerIgnoredRange},
      {"other total", json{{"serve", served}, {"content_range", "bytes 0-99/999"}},
       R::RangeResponseMismatch},
      {"other start", json{{"serve", served}, {"content_range", "bytes 1-99/1000"}},
       R::RangeResponseMismatch},
      {"unreadable content-range", json{{"serve", served}, {"content_range", "bytes 0-99/*"}},
       R::RangeResponseMismatch},
      {"one byte too many", json{{"serve", served}, {"extra", 1}}, R::RangeResponseMismatch},
      {"body cut short", json{{"serve", served}, {"cut_at", 50}}, R::TransferError},
      {"416", json{{"status", 416}}, R::ServerIgnoredRange},
      {"500", json{{"status", 500}}, R::ServerError},
      {"503", json{{"status", 503}}, R::ServerError},
      {"401", json{{"status", 401}}, ArchiveFetchError::credential_rejected()},
      {"403", json{{"status", 403}, {"headers", header_list({{"x-zelk-gate", " Volume "}})}},
       ArchiveFetchError::access_denied("volume")},
      {"429", json{{"status", 429}, {"headers", header_list({{"retry-after", "30"}})}},
       ArchiveFetchError::rate_limited(30)},
  };
  const HttpClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server->set_routes(routes({{"/a.zelk", {k.answer}}}));
    // The arguments are 99, the last byte inclusive, and 1000, the total the Content-Range must
    // name.
    EXPECT_EQ(fetch_archive_prefix(c, server->url("/a.zelk"), kToken, std::nullopt, 99, 1000),
              k.expected);
  }
  for (const auto& r : server->requests_to("/a.zelk")) {
    EXPECT_EQ(r.header("range"), "bytes=0-99");
    // With no validator, no If-Range header is sent.
    EXPECT_FALSE(r.header("if-range").has_value());
  }
  // No answer at all.
  EXPECT_EQ(fetch_archive_prefix(c, "https://127.0.0.1:1/a.zelk", kToken, std::nullopt, 99, 1000),
            ArchivePrefixOutcome(R::ServerError));
}

TEST(ArchivePrefix, SendsTheValidatorAndNothingAtAllOnceCancelled) {
  ArchiveStateGuard state;
  const auto file = random_bytes(300);
  VELMORA_START_FAULT_SERVER(server, routes({}));
  write_bytes(server->dir() / "a.zelk", file);
  server->set_routes(routes(
      {{"/a.zelk", {json{{"serve", (server->dir() / "a.zelk").string()}, {"etag", "\"new\""}}}}}));
  const HttpClient c = client();
  // A stale validator: the server sends the whole (changed) file, which is no prefix.
  EXPECT_EQ(fetch_archive_prefix(c, server->url("/a.zelk"), kToken, "\"old\"", 9, 300),
            ArchivePrefixOutcome(R::ServerIgnoredRange));
  const auto fresh = fetch_archive_prefix(c, server->url("/a.zelk"), kToken, "\"new\"", 9, 300);
  EXPECT_EQ(fresh,
            ArchivePrefixOutcome(std::vector<std::uint8_t>(file.begin(), file.begin() + 10)));
  ASSERT_EQ(server->requests_to("/a.zelk").size(), 2u);
  EXPECT_EQ(server->requests_to("/a.zelk")[1].header("if-range"), "\"new\"");

  // With the process-wide flag raised, the call fails as cancelled and the request count stays at
  // two.
  archive_cancel_flag().store(true);
  EXPECT_EQ(fetch_archive_prefix(c, server->url("/a.zelk"), kToken, std::nullopt, 9, 300),
            ArchivePrefixOutcome(ArchiveFetchError::other("archive download cancelled")));
  EXPECT_EQ(server->requests_to("/a.zelk").size(), 2u);
}

TEST(ServerHead, AsksForTheHeaderAndTheTableFromTheFirstDay) {
  ArchiveStateGuard state;
  const auto file = random_bytes(400'000);
  VELMORA_START_FAULT_SERVER(server, routes({}));
  write_bytes(server->dir() / "big.zelk", file);
  server->set_routes(
      routes({{"/data/big.zelk", {json{{"serve", (server->dir() / "big.zelk").string()}}}}}));
  ManifestEntry e{"EURUSD", "/data/big.zelk", "v2", file.size(), "x", {}, {}, {}, {}, ""};
  struct Case {
    std::string first_day;
    std::string range;
    std::size_t length;
  };
  // The head length depends on the entry's first day: a day before the epoch is read like
  // 1970-01-01, and a later first day asks for a shorter head.
  const std::vector<Case> cases = {
      {"1969-12-31", "bytes=0-382795", 382'796},
      {"1970-01-01", "bytes=0-382795", 382'796},
      {"2020-01-01", "bytes=0-236699", 236'700},
  };
  const HttpClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first_day);
    e.first_day = k.first_day;
    // The base's trailing slash and the file's leading slash still meet at /data/big.zelk.
    const auto head = fetch_server_head(c, server->base() + "/", kToken, e);
    ASSERT_TRUE(head.has_value()) << compose_fetch_failure_text(head.error());
    EXPECT_EQ(head->size(), k.length);
    EXPECT_TRUE(std::equal(head->begin(), head->end(), file.begin()));
    EXPECT_EQ(server->requests_to("/data/big.zelk").back().header("range"), k.range);
  }
  // Through the process-wide catalogue client as well.
  ASSERT_TRUE(fetch_server_head(server->base(), kToken, e).has_value());
}

TEST(ServerHead, RefusesImplausibleEntriesAndNamesASurprisingAnswer) {
  ArchiveStateGuard state;
  const auto file = random_bytes(1000);  // far smaller than any head
  VELMORA_START_FAULT_SERVER(server, routes({}));
  write_bytes(server->dir() / "s.zelk", file);
  server->set_routes(routes({{"/s.zelk", {json{{"serve", (server->dir() / "s.zelk").string()}}}}}));
  const HttpClient c = client();
  auto entry = [&](std::uint64_t bytes, std::optional<std::string> first) {
    return ManifestEntry{"X", "s.zelk", "v2", bytes, "x", first, {}, {}, {}, ""};
  };
  struct Case {
    std::string name;
    ManifestEntry e;
    std::string error;
    std::size_t requests;  // requests made by this case
  };
  // A zero size, a size above kMaxArchiveBytes, or a missing or malformed first day is refused
  // before any request. A size of exactly kMaxArchiveBytes is allowed, and its request then fails
  // on this server's 1000-byte file.
  const std::vector<Case> cases = {
      {"zero bytes", entry(0, "2020-01-01"), "archive entry declares zero bytes", 0},
      {"one byte above 64 GiB", entry(kMaxArchiveBytes + 1, "2020-01-01"),
       "archive entry declares 68719476737 bytes, above the sanity cap of 68719476736 bytes "
       "(64 GiB)",
       0},
      {"no first day", entry(1000, std::nullopt),
       "manifest first_day missing: start-year install requires manifest first day", 0},
      {"first day not a date", entry(1000, "01/01/2020"),
       "manifest first_day missing: start-year install requires manifest first day", 0},
      // Exactly 64 GiB is asked for; this server's file is another size.
      {"exactly 64 GiB", entry(kMaxArchiveBytes, "2020-01-01"),
       "archive region fetch abandoned: head range surprise (range_response_mismatch)", 1},
      {"archive smaller than its head", entry(1000, "2020-01-01"),
       "archive region fetch abandoned: head range surprise (range_response_mismatch)", 1},
  };
  // Counts the requests seen so far, so that each case is checked only for the requests it made
  // itself.
  std::size_t before = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = fetch_server_head(c, server->base(), kToken, k.e);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(compose_fetch_failure_text(got.error()), k.error);
    const std::size_t now = server->requests_to("/s.zelk").size();
    EXPECT_EQ(now - before, k.requests);
    before = now;
  }
}

// ---- header readers ---------------------------------------------------------------------------

TEST(HeaderReaders, ContentRange) {
  struct Case {
    std::optional<std::string> value;
    std::optional<ContentRange> range;
    std::optional<std::uint64_t> start;
  };
  // A full ContentRange needs "bytes ", then start-end/total; spaces and a plus sign are
  // tolerated. The start reader only needs the start, so it survives a "*" total, a missing end or
  // an overflowing total. A tab, a capital B, a non-ASCII byte or a negative start spoil both
  // readers.
  const std::vector<Case> cases = {
      {"bytes 100-199/1000", ContentRange{100, 199, 1000}, 100},
      {"bytes 100-199/*", std::nullopt, 100},
      {"bytes  +5 - 9 / 10 ", ContentRange{5, 9, 10}, 5},
      {"bytes\t1-2/3", std::nullopt, std::nullopt},  // "bytes " with a space is required
      {"Bytes 0-1/2", std::nullopt, std::nullopt},
      {"bytes 0-1/2\x80", std::nullopt, std::nullopt},  // one such byte spoils the value
      {"bytes 7", std::nullopt, 7},
      {"bytes 1-2", std::nullopt, 1},
      {"bytes -1-2/3", std::nullopt, std::nullopt},
      {"bytes 1-2/99999999999999999999", std::nullopt, 1},
      {"bytes", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value.value_or("(none)"));
    HttpHeaders h;
    if (k.value) h.add("Content-Range", *k.value);
    EXPECT_EQ(parse_content_range(h), k.range);
    EXPECT_EQ(content_range_start(h), k.start);
  }
}

TEST(HeaderReaders, GateRetryAfterAndRefusalTexts) {
  struct Gate {
    std::optional<std::string> value;
    std::string cls;
  };
  // Gate values are trimmed and lowercased, and anything outside the known names, including a
  // value with a control byte, classifies as "unknown".
  for (const auto& k : std::vector<Gate>{{" RATE ", "rate"},
                                         {"\tpath", "path"},
                                         {"Concurrency", "concurrency"},
                                         {"nope", "unknown"},
                                         {"", "unknown"},
                                         {"ra\x01te", "unknown"},
                                         {std::nullopt, "unknown"}}) {
    SCOPED_TRACE(k.value.value_or("(none)"));
    HttpHeaders h;
    if (k.value) h.add("X-Zelk-Gate", *k.value);
    EXPECT_EQ(classify_gate_header(h), k.cls);
  }
  struct Retry {
    std::optional<std::string> value;
    std::uint64_t seconds;
  };
  // Only whole seconds are read, with surrounding spaces and a plus allowed; a date, trailing
  // letters, a negative or an empty value all give 0.
  for (const auto& k : std::vector<Retry>{{"120", 120},
                                          {" +7 ", 7},
                                          {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
                                          {"12a", 0},
                                          {"-3", 0},
                                          {"", 0},
                                          {std::nullopt, 0}}) {
    SCOPED_TRACE(k.value.value_or("(none)"));
    HttpHeaders h;
    if (k.value) h.add("retry-after", *k.value);
    EXPECT_EQ(read_retry_after(h), k.seconds);
  }
  // A status without its own kind becomes an "other" error whose text names the status.
  EXPECT_EQ(map_archive_http_failure(404, headers({})),
            ArchiveFetchError::other("archive download returned HTTP 404"));
  EXPECT_EQ(map_archive_http_failure(403, headers({{"x-zelk-gate", "scope"}})),
            ArchiveFetchError::access_denied("scope"));

  struct Text {
    ArchiveFetchError error;
    std::string text;
  };
  for (const auto& k : std::vector<Text>{
           {ArchiveFetchError::credential_rejected(),
            "archive download rejected the credential (HTTP 401)"},
           {ArchiveFetchError::access_denied("rate"), "archive access denied (HTTP 403: rate)"},
           {ArchiveFetchError::rate_limited(30),
            "archive rate limited (HTTP 429); retry after 30 seconds"},
           {ArchiveFetchError::rate_limited(0), "archive rate limited (HTTP 429)"},
           {ArchiveFetchError::update_failed(R::HeaderChanged),
            "The update could not be completed (header_changed); nothing was changed, try again "
            "later"},
           {ArchiveFetchError::other("as it is"), "as it is"}}) {
    EXPECT_EQ(compose_fetch_failure_text(k.error), k.text);
  }
  // Codes 0 through 8 each map to a fallback reason, while kNoFallbackCode maps to none.
  for (std::uint8_t code = 0; code <= 8; ++code) {
    ASSERT_TRUE(fallback_reason_of_code(code));
  }
  EXPECT_EQ(fallback_reason_name(R::StructureVerifyFailed), "structure_verify_failed");
  EXPECT_FALSE(fallback_reason_of_code(kNoFallbackCode));
}

TEST(HeaderReaders, ErrorBodySnippet) {
  BufferedResponse r;
  // The body is 199 'x', then the two-byte "é", then "tail". The snippet keeps exactly 200
  // characters, so the cut counts characters and never splits a multi-byte one.
  const std::string body = "\n  " + std::string(199, 'x') + "\xc3\xa9" + "tail";
  r.body.assign(body.begin(), body.end());
  EXPECT_EQ(error_body_snippet(r), std::string(199, 'x') + "\xc3\xa9");
  // An invalid byte becomes U+FFFD in the snippet rather than failing it.
  r.body = {0xff, 'a'};
  EXPECT_EQ(error_body_snippet(r),
            "\xef\xbf\xbd"
            "a");
  // A body that ended in failure is shown as "body unreadable" together with the transport's error
  // text.
  r.exchange.end = BodyEnd::Failed;
  r.exchange.error = "Connection reset";
  EXPECT_EQ(error_body_snippet(r), "(body unreadable: Connection reset)");
}

}  // namespace
}  // namespace velmora::download
