// The vocabulary of archive work: event JSON, error kinds, failure classification, the symbol
// rule and the file helpers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "download/archive_events.hpp"
#include "download/job_helpers.hpp"
#include "download/job_state.hpp"
#include "support/temp_dir.hpp"

namespace velmora::download {
namespace {

using K = ArchiveErrorKind;

// Returns the top-level keys of a JSON object in text order. Malformed text makes the parse throw,
// which fails the calling test.
std::vector<std::string> keys_of(const std::string& text) {
  // nlohmann sorts keys; read them in text order with the ordered variant.
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

TEST(ArchiveEvents, DoneAndCancelledCarryExactlyTheirKeys) {
  // Empty optionals still write last_day as null, yet leave out fallback and discarded_bytes
  // entirely.
  EXPECT_EQ(
      serialize_archive_progress(events::Done{"EURUSD", "install", 10, {}, {}, {}}),
      R"({"phase":"done","symbol":"EURUSD","mode":"install","fetched_bytes":10,"last_day":null})");
  // With a fallback and a discarded count set, the two extra keys follow last_day in this order.
  const std::string with_fallback = serialize_archive_progress(
      events::Done{"EURUSD", "update", 7, "2024-02-01", "header_changed", 99});
  EXPECT_EQ(keys_of(with_fallback),
            (std::vector<std::string>{"phase", "symbol", "mode", "fetched_bytes", "last_day",
                                      "fallback", "discarded_bytes"}));
  // saved_last_day is written only when the cancel carries a day.
  EXPECT_EQ(serialize_archive_progress(events::Cancelled{"EURUSD", {}}),
            R"({"phase":"cancelled","symbol":"EURUSD"})");
  EXPECT_EQ(serialize_archive_progress(events::Cancelled{"EURUSD", "2024-01-05"}),
            R"({"phase":"cancelled","symbol":"EURUSD","saved_last_day":"2024-01-05"})");
  // The kind is written in snake case, and the quotes in the message come out escaped.
  EXPECT_EQ(serialize_archive_progress(events::Failed{"X", K::DiskSpace, "m \"q\""}),
            R"({"phase":"failed","symbol":"X","kind":"disk_space","message":"m \"q\""})");
}

TEST(ArchiveEvents, NonFiniteRateIsNull) {
  // Infinity and NaN have no JSON number form, so the rate is written as null. A finite 1.5 is
  // written as is.
  for (const double rate :
       {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(
        serialize_archive_progress(events::Downloading{"A", 5, 9, rate}),
        R"({"phase":"downloading","symbol":"A","downloaded":5,"total":9,"bytes_per_second":null})");
  }
  EXPECT_EQ(
      serialize_archive_progress(events::Downloading{"A", 5, 9, 1.5}),
      R"({"phase":"downloading","symbol":"A","downloaded":5,"total":9,"bytes_per_second":1.5})");
}

TEST(ArchiveEvents, DeadChannelRaisesTheCancelFlagOnce) {
  // The flag is shared across tests, so it is lowered before the sink is exercised.
  archive_cancel_flag().store(false);
  int calls = 0;
  ArchiveEventSink sink([&calls](std::string) {
    ++calls;
    return false;
  });
  // The send returns false, which marks the delivery failed and raises the cancel flag.
  sink.deliver(events::Verifying{"A"});
  EXPECT_TRUE(sink.delivery_failed());
  EXPECT_TRUE(archive_cancel_flag().load());
  // A job clears the flag at its start; a later failed delivery must not raise it again.
  archive_cancel_flag().store(false);
  // The send is still called, so calls reaches 2, but the flag stays down after this second
  // failure.
  sink.deliver(events::Installing{"A"});
  EXPECT_FALSE(archive_cancel_flag().load());
  EXPECT_EQ(calls, 2);

  // A send that throws also counts as a failed delivery. The exception does not leave deliver,
  // since the test goes on.
  ArchiveEventSink throwing([](std::string) -> bool { throw std::runtime_error("gone"); });
  throwing.deliver(events::Verifying{"A"});
  EXPECT_TRUE(throwing.delivery_failed());
  EXPECT_TRUE(archive_cancel_flag().load());
  // Lowered again so the following tests start without a pending cancel.
  archive_cancel_flag().store(false);
}

// One failure text and the kind it must be classified as.
struct ClassCase {
  std::string text;
  K kind;
};

// Every failure template the download client produces, filled as it would be, with the kind
// the user is shown. A change of wording in the client that moves a failure to another kind
// shows up here.
TEST(ArchiveEvents, ClassificationOfEveryDriverTemplate) {
  // The table shows the classification goes by exact wording, not by the operating-system reason.
  // "cannot sync staging file" is disk space but "cannot fsync" is other. "No space left on
  // device" counts as disk space only after the pre-allocate prefix, not after the sidecar one.
  // The prefix is case-sensitive: "Archive:" is integrity, while "archive: installed file is in
  // use" is in use. The credential rule wins over disk space when both appear. Empty text is
  // other.
  const std::vector<ClassCase> cases = {
      // the table's own edge cases
      {"archive: installed file is in use", K::InUse},
      {"Archive: installed file is in use", K::Integrity},
      {"HTTP 401 and insufficient disk space", K::CredentialRejected},
      {"", K::Other},
      {"archive download returned HTTP 500", K::Network},
      // transfers
      {"archive download cancelled", K::Other},
      {"archive entry declares zero bytes", K::Refused},
      {"archive entry declares 70000000000 bytes, above the sanity cap of 68719476736 bytes "
       "(64 GiB)",
       K::Refused},
      {"archive range request outside the catalogue size", K::Other},
      {"archive region fetch abandoned: head range surprise", K::Network},
      {"archive region fetch abandoned: head range surprise (server_ignored_range)", K::Network},
      {"archive region request failed: Timeout was reached", K::Network},
      {"archive region transfer failed: Connection reset by peer", K::Network},
      {"archive request failed: Could not resolve host", K::Network},
      {"archive transfer failed: SSL connect error", K::Network},
      {"archive transfer ended early for bytes 0-99: 50 of 100 bytes", K::Network},
      {"transfer ended early: 50 of 100 bytes", K::Network},
      {"archive download failed for bytes 0-99: no answer", K::Other},
      {"archive download failed: the transfer stopped unexpectedly (worker)", K::Other},
      {"cannot build the HTTP client: out of memory", K::Network},
      {"no archive transfer drivers are set up", K::Other},
      {"archive size overflows the disk-space check", K::Other},
      // disk
      {"disk space check failed: No such file or directory", K::DiskSpace},
      {"insufficient disk space: need 1 bytes (archive 1 plus 67108864 headroom), 0 available",
       K::DiskSpace},
      {"cannot pre-allocate staging file: No space left on device", K::DiskSpace},
      {"cannot extend staging file: File too large", K::DiskSpace},
      {"cannot sync staging file: Input/output error", K::DiskSpace},
      {"cannot fsync staging file: Input/output error", K::Other},
      {"cannot open staging file for writing: Permission denied", K::Other},
      {"cannot write sidecar: No space left on device", K::Other},
      {"cannot persist the download sidecar: cannot commit sidecar: Read-only file system",
       K::Other},
      {"atomic install rename failed: Is a directory", K::Other},
      {"cannot create install directory: Permission denied", K::Other},
      // integrity
      {"archive: bad magic", K::Integrity},
      {"archive: truncated header", K::Integrity},
      {"archive: unsupported version 3 (expected 2)", K::Integrity},
      {"archive: day 19723 block crc32 mismatch: computed 00000001, stored 00000002", K::Integrity},
      {"archive: day 19723 block fails to inflate: data error", K::Integrity},
      {"archive: installed file is in use: Device or resource busy", K::InUse},
      {"archive open failed: No such file or directory", K::Integrity},
      {"cannot open archive: Permission denied", K::Integrity},
      {"cannot stat archive: No such file or directory", K::Integrity},
      {"cannot read archive header: unexpected end of file", K::Integrity},
      {"cannot open archive day index: Permission denied", K::Integrity},
      {"sha256 mismatch", K::Integrity},
      {"the promoted archive failed its container check: archive: bad magic", K::Integrity},
      // a body longer than the range asked for, from the ranged and the region writers
      {"archive server sent more bytes than the requested range for bytes 0-99 (100 bytes "
       "declared); staging file and sidecar removed",
       K::Integrity},
      {"archive server sent more bytes than the requested range", K::Integrity},
  };
  for (const ClassCase& c : cases) {
    const ClassifiedError got = classify_archive_error(c.text);
    // Compared by name so that a mismatch prints readable kind names and the offending text.
    EXPECT_EQ(error_kind_name(got.kind), error_kind_name(c.kind)) << c.text;
    // The message is always the kind's fixed sentence, never the raw driver text.
    EXPECT_EQ(got.message, error_kind_text(c.kind)) << c.text;
  }
}

TEST(ArchiveEvents, FetchFailuresKeepTheirRealKind) {
  EXPECT_EQ(archive_failure_text(ArchiveFetchError::credential_rejected()).kind,
            K::CredentialRejected);
  // The shown message stays the kind's fixed sentence. The 30 seconds appear only in the composed
  // text, together with HTTP 429.
  const auto rate = archive_failure_text(ArchiveFetchError::rate_limited(30));
  EXPECT_EQ(rate.kind, K::RateLimited);
  EXPECT_EQ(rate.message, error_kind_text(K::RateLimited));
  EXPECT_EQ(compose_fetch_failure_text(ArchiveFetchError::rate_limited(30)),
            "archive rate limited (HTTP 429); retry after 30 seconds");
  // The "scope" passed in does not reach the message, which is the access-denied sentence.
  EXPECT_EQ(archive_failure_text(ArchiveFetchError::access_denied("scope")).message,
            error_kind_text(K::AccessDenied));

  // An update that gave up is a network failure whatever the reason; the reason is named in
  // the sentence.
  for (const UpdateFallbackReason reason :
       {UpdateFallbackReason::LocalHeaderUnusable, UpdateFallbackReason::LayoutNotAppendable,
        UpdateFallbackReason::ServerIgnoredRange, UpdateFallbackReason::RangeResponseMismatch,
        UpdateFallbackReason::TransferError, UpdateFallbackReason::HeaderChanged,
        UpdateFallbackReason::DigestMismatch, UpdateFallbackReason::StructureVerifyFailed,
        UpdateFallbackReason::ServerError}) {
    // Each of the nine reasons maps to network, and its name appears in parentheses in the
    // sentence.
    const auto got = archive_failure_text(ArchiveFetchError::update_failed(reason));
    EXPECT_EQ(error_kind_name(got.kind), "network") << fallback_reason_name(reason);
    EXPECT_EQ(got.message,
              fmt::format("The update could not be completed ({}); nothing was changed, try "
                          "again later",
                          fallback_reason_name(reason)));
  }
  // other() runs its text through the same classification as the table, so "archive: bad magic"
  // comes out as integrity.
  EXPECT_EQ(archive_failure_text(ArchiveFetchError::other("archive: bad magic")).kind,
            K::Integrity);
}

TEST(ArchiveEvents, CatalogueFailureKinds) {
  using MK = ManifestFetchError::Kind;
  const std::vector<std::pair<MK, K>> cases = {{MK::CredentialRejected, K::CredentialRejected},
                                               {MK::AccessDenied, K::AccessDenied},
                                               {MK::RateLimited, K::RateLimited},
                                               {MK::StatusError, K::Network},
                                               {MK::Transport, K::Network},
                                               {MK::Malformed, K::Other}};
  // Both a bad status and a transport failure count as network. A malformed catalogue is other.
  for (const auto& [variant, kind] : cases) {
    // Only the kind is set; the rest of the error keeps its default values.
    ManifestFetchError e;
    e.kind = variant;
    EXPECT_EQ(catalog_failure_text(e), error_kind_text(kind));
  }
}

TEST(ArchiveSymbolRule, NormalisesOrRefuses) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused with `error`
    std::string error;
  };
  // Leading and trailing whitespace, including a no-break space and an em space, is trimmed and
  // the rest uppercased. 32 characters pass and 33 do not. Whitespace alone counts as empty. A
  // non-ASCII letter such as é is refused, while ".." passes this rule.
  const std::vector<Case> cases = {
      {" eurusd ", "EURUSD", ""},
      {"\u00a0gbp.jpy_x-1\u2003", "GBP.JPY_X-1", ""},
      {"..", "..", ""},
      {std::string(32, 'a'), std::string(32, 'A'), ""},
      {"", "", "the symbol must not be empty"},
      {" \t ", "", "the symbol must not be empty"},
      {std::string(33, 'a'), "", "the symbol must be at most 32 characters"},
      {"EUR/USD", "", "the symbol may only contain letters, digits, '.', '_' and '-'"},
      {"\u00e9ur", "", "the symbol may only contain letters, digits, '.', '_' and '-'"},
  };
  for (const Case& c : cases) {
    const auto got = normalize_archive_symbol(c.in);
    // An empty expected output marks a refusal. Every accepted case has a non-empty result because
    // blank input is refused.
    if (c.out.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(ArchiveHelpers, RemoveIfPresentDeletesFilesOnly) {
  velmora::testing::TempDir dir("dc-remove");
  const auto file = dir.path() / "a.part";
  // The temporary stream closes at the end of the statement, so all 5 bytes are on disk before
  // they are counted.
  std::ofstream(file) << "12345";
  std::filesystem::create_directory(dir.path() / "sub");
  // A directory counts as 0 bytes freed and stays in place, as does a missing path. The five-byte
  // file gives 5.
  EXPECT_EQ(remove_if_present(dir.path() / "sub"), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "sub"));
  EXPECT_EQ(remove_if_present(dir.path() / "missing"), 0u);
  EXPECT_EQ(remove_if_present(file), 5u);
  EXPECT_FALSE(std::filesystem::exists(file));
  // An existing folder is accepted, and a missing one is refused with kNotAFolderText.
  EXPECT_TRUE(check_archive_folder(dir.path()).has_value());
  EXPECT_EQ(check_archive_folder(dir.path() / "missing").error(), kNotAFolderText);
}

TEST(ArchiveHelpers, ClaimIsReleasedOnEveryWayOut) {
  // Precondition: no claim is left over from an earlier test.
  ASSERT_FALSE(archive_job_running().load());
  try {
    ArchiveJobClaim claim;
    ASSERT_TRUE(claim.held());
    // A second claim made while the first lives does not hold, and it does not disturb the first.
    ArchiveJobClaim second;
    EXPECT_FALSE(second.held());
    throw std::runtime_error("job ended abnormally");
  } catch (const std::runtime_error&) {
  }
  // Leaving the scope by an exception still ran the claim's destructor, which released the running
  // mark.
  EXPECT_FALSE(archive_job_running().load());
}

}  // namespace
}  // namespace velmora::download
