// The ordinary paths against a real server: Debian's nginx serving a folder over TLS, with its
// own Range, If-Range and validator behaviour.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "common/files.hpp"
#include "download/driver.hpp"
#include "download/range_fetch.hpp"
#include "download/requests.hpp"
#include "download/staging.hpp"
#include "download/verify.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using ::testing::StartsWith;
using velmora::testing::TempDir;

// The token nginx is started with; requests send it as a bearer credential.
constexpr const char* kToken = "tok-nginx-90ab";
// S is the first day of every test archive; days are given as offsets from it.
constexpr std::uint32_t S = kDay2024;

// Creation errors fail the test through EXPECT_TRUE.
HttpClient client() {
  auto c = HttpClient::create(test_settings());
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  // A fixed seed makes every run serve the same bytes.
  std::mt19937 gen(11);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Creates or truncates the file and extends it to its final length, so range fetches have a
// full-size file to write into at any offset.
std::filesystem::path empty_staging(const std::filesystem::path& path, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  ::close(fd);
  return path;
}

// A whole install in one range: the smallest real transfer strategy, built from the client's
// own range fetch and bookkeeping, so that an install can run end to end.
struct SingleRangeInstall : TransferDrivers {
  // Builds the staging file at the entry's full size, fetches the whole archive in one range
  // without a validator, then syncs the staging file and writes a sidecar before handing the
  // staging path back.
  std::expected<WholeInstall, ArchiveFetchError> install_archive(
      const TransferContext& ctx) override {
    // The staging and sidecar paths come from the folder and symbol; the update test later checks
    // that both are gone after install.
    const auto paths = staging_paths(ctx.folder, ctx.entry.symbol);
    empty_staging(paths.staging, ctx.entry.bytes);
    auto c = HttpClient::create(ctx.http);
    if (!c) return std::unexpected(ArchiveFetchError::other(c.error()));
    TransferProgress progress;
    progress.total = ctx.entry.bytes;
    // One range from byte 0 to bytes - 1, covering the whole entry.
    UpdateRange range{0, ctx.entry.bytes - 1, 0, ctx.entry.bytes, ctx.entry.bytes};
    const auto got = fetch_update_range(*c, archive_address(ctx.connection.base, ctx.entry.file),
                                        ctx.connection.credential, std::nullopt, range,
                                        paths.staging, progress, ctx.reporter);
    // Any other outcome, such as a fallback reason, becomes an error, so this strategy never
    // degrades quietly.
    if (!std::holds_alternative<RangeDone>(got)) {
      return std::unexpected(ArchiveFetchError::other("the range did not arrive"));
    }
    // The sidecar records the expected length, hash and the position the fetch reached, and is
    // written only after the staging data is synced.
    const auto sidecar =
        whole_download_sidecar(ctx.entry.bytes, ctx.entry.sha256, progress.position);
    if (auto w = sync_staging_and_write_sidecar(paths.staging, paths.sidecar, sidecar); !w) {
      return std::unexpected(ArchiveFetchError::other(w.error()));
    }
    return WholeInstall{paths.staging, ctx.entry, progress.fetched, false, nullptr};
  }
  // The other strategies return errors naming the path taken, so a test that reaches one fails
  // with a readable reason.
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> download_archive_resumable(
      const TransferContext&, UpdateFallbackReason reason, std::uint64_t) override {
    return std::unexpected(ArchiveFetchError::other(std::string("unexpected fallback: ") +
                                                    std::string(fallback_reason_name(reason))));
  }
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> update_archive_in_place(
      const TransferContext&, const archive::ArchiveHeader&, std::uint64_t) override {
    return std::unexpected(ArchiveFetchError::other("unexpected rebuild"));
  }
  std::expected<RegionInstall, ArchiveFetchError> fetch_archive_region(
      const TransferContext&, const std::optional<std::filesystem::path>&,
      const std::vector<std::uint8_t>&, const archive::StagingPlan&) override {
    return std::unexpected(ArchiveFetchError::other("unexpected region fetch"));
  }
};

TEST(Nginx, WholeFilesRangesAndValidators) {
  ArchiveStateGuard state;
  VELMORA_START_NGINX(nginx, kToken);
  // 300'000 random bytes, larger than either of the ranges fetched below.
  const auto file = random_bytes(300'000);
  write_bytes(nginx->www() / "a.zelk", file);
  const HttpClient c = client();
  const std::string url = nginx->base() + "/a.zelk";

  // The whole file.
  HttpRequest whole;
  whole.url = url;
  whole.headers.add("authorization", bearer_header_value(kToken));
  // The cap of 1'000'000 is above the file size, so the whole body is kept.
  const auto got = c.fetch(whole, 1'000'000);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->exchange.head.status, 200);
  EXPECT_EQ(got->body, file);

  // HEAD: nginx's strong ETag is the validator, its length the file's.
  const auto head = probe_archive_head_request(c, url, kToken);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->content_length, file.size());
  ASSERT_TRUE(head->validator.has_value());
  // A strong ETag begins with a quote; a weak one would begin with W/.
  EXPECT_EQ(head->validator->front(), '"');

  // A range into the middle of a staging file, then the rest resumed with If-Range.
  TempDir dir("nginx-range");
  // The staging file is created at full size before any range is written.
  const auto staging = empty_staging(dir.path() / "a.part", file.size());
  DownloadProgressReporter reporter("A", {});
  TransferProgress progress;
  progress.total = file.size();
  // The first 100'000 bytes arrive with the validator, and progress.position moves to 100'000.
  EXPECT_EQ(fetch_update_range(c, url, kToken, head->validator,
                               UpdateRange{0, 99'999, 0, file.size(), file.size()}, staging,
                               progress, reporter),
            RangeFetchOutcome(RangeDone{}));
  EXPECT_EQ(progress.position, 100'000u);
  // The same progress object carries on from byte 100'000 to the end, so fetched adds up to the
  // whole file over both calls.
  EXPECT_EQ(
      fetch_update_range(c, url, kToken, head->validator,
                         UpdateRange{100'000, file.size() - 1, 100'000, file.size(), file.size()},
                         staging, progress, reporter),
      RangeFetchOutcome(RangeDone{}));
  EXPECT_EQ(progress.fetched, file.size());
  // The two ranges together rebuild the file byte for byte.
  EXPECT_EQ(common::read_file(staging).value(), file);

  // A validator of another version: nginx sends the whole file, which no range fetch accepts.
  EXPECT_EQ(fetch_update_range(c, url, kToken, std::string("\"stale-version\""),
                               UpdateRange{100, 199, 100, file.size(), file.size()}, staging,
                               progress, reporter),
            RangeFetchOutcome(UpdateFallbackReason::ServerIgnoredRange));
  // A prefix of the file.
  EXPECT_EQ(fetch_archive_prefix(c, url, kToken, head->validator, 9, file.size()),
            ArchivePrefixOutcome(std::vector<std::uint8_t>(file.begin(), file.begin() + 10)));
  // Without the credential nginx refuses.
  EXPECT_EQ(fetch_archive_prefix(c, url, "wrong-token", std::nullopt, 9, file.size()),
            ArchivePrefixOutcome(ArchiveFetchError::credential_rejected()));
}

TEST(Nginx, CatalogueAndServerHead) {
  ArchiveStateGuard state;
  VELMORA_START_NGINX(nginx, kToken);
  // Days S to S + 9 with data on S, S + 3 and S + 8.
  const auto archive_bytes = make_archive(S, S + 9, {S, S + 3, S + 8});
  std::filesystem::create_directories(nginx->www() / "archives");
  write_bytes(nginx->www() / "archives" / "sim_ticks_EURUSD.zelk", archive_bytes);
  const auto entry =
      entry_for("EURUSD", "/archives/sim_ticks_EURUSD.zelk", archive_bytes, S, S + 9);
  // manifest.json is placed at the root that base() points to.
  std::ofstream(nginx->www() / "manifest.json") << manifest_json({entry}).dump();
  const HttpClient c = client();
  const auto manifest = fetch_archive_manifest(c, nginx->base() + "/", kToken);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text;
  ASSERT_EQ(manifest->archives.size(), 1u);
  // The parsed entry must equal the one the manifest was written from.
  EXPECT_EQ(manifest->archives[0], entry);
  const auto refused = fetch_archive_manifest(c, nginx->base(), "wrong-token");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ManifestFetchError::Kind::CredentialRejected);
  // The error text starts with the HTTP status nginx returned.
  EXPECT_THAT(refused.error().text, StartsWith("HTTP 401: "));

  // Fetches the archive head from the server for this entry; it must be reserved_head_len(S) bytes
  // and match the start of the served file.
  const auto head = fetch_server_head(c, nginx->base(), kToken, entry);
  ASSERT_TRUE(head.has_value()) << compose_fetch_failure_text(head.error());
  ASSERT_EQ(head->size(), archive::reserved_head_len(S));
  EXPECT_TRUE(std::equal(head->begin(), head->end(), archive_bytes.begin()));
}

class NginxJob : public ::testing::Test {
 protected:
  // Each request installs into the fixture's temporary folder through SingleRangeInstall; the
  // three 10 ms delays keep any retries short.
  ArchiveInstallRequest request(const std::string& base, const ManifestEntry& entry, bool update) {
    ArchiveInstallRequest r;
    r.update = update;
    r.symbol = "EURUSD";
    r.connection = ArchiveConnection{base, kToken};
    r.entry = entry;
    r.archive_path = folder_.path() / "sim_ticks_EURUSD.zelk";
    r.folder = folder_.path();
    r.drivers = &drivers_;
    r.policy.delays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                       std::chrono::milliseconds(10)};
    r.http = test_settings();
    return r;
  }
  // What the job does with an outcome: verify, then install.
  void finish(const ArchiveInstallOutcome& outcome, const ArchiveInstallRequest& r) {
    ASSERT_TRUE(outcome.staged.has_value());
    const auto verified = verify_staged_archive(outcome, r.entry);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    const auto installed = install_staged_archive(*outcome.staged, r.archive_path);
    ASSERT_TRUE(installed.has_value()) << installed.error();
  }

  // Fields are built in this order, so the state guard exists before the folder and drivers.
  ArchiveStateGuard state_;
  TempDir folder_{"nginx-job"};
  SingleRangeInstall drivers_;
};

TEST_F(NginxJob, InstallThenUpdateInPlaceThenNothingToDo) {
  VELMORA_START_NGINX(nginx, kToken);
  // The grown archive keeps the first archive's days and adds S + 7 and S + 9, so the update can
  // append to the copy already installed.
  const auto first = make_archive(S, S + 5, {S, S + 2, S + 4});
  const auto grown = make_archive(S, S + 9, {S, S + 2, S + 4, S + 7, S + 9});
  const auto server_file = nginx->www() / "sim_ticks_EURUSD.zelk";

  // Install.
  write_bytes(server_file, first);
  const auto entry1 = entry_for("EURUSD", "sim_ticks_EURUSD.zelk", first, S, S + 5);
  const auto r1 = request(nginx->base(), entry1, false);
  // update is false, so this is a fresh install; it goes through install_archive and yields a
  // Whole build.
  const auto installed = install_or_update_archive(r1);
  ASSERT_TRUE(installed.has_value()) << compose_fetch_failure_text(installed.error());
  EXPECT_EQ(installed->build_kind, BuildKind::Whole);
  finish(*installed, r1);
  EXPECT_EQ(common::read_file(r1.archive_path).value(), first);

  // The server grows; the update appends the new days in place.
  write_bytes(server_file, grown);
  const auto entry2 = entry_for("EURUSD", "sim_ticks_EURUSD.zelk", grown, S, S + 9);
  const auto r2 = request(nginx->base(), entry2, true);
  const auto updated = install_or_update_archive(r2);
  ASSERT_TRUE(updated.has_value()) << compose_fetch_failure_text(updated.error());
  EXPECT_EQ(updated->build_kind, BuildKind::Appended);
  // The update fetches the server's reserved head again plus only the bytes the grown archive
  // adds.
  EXPECT_EQ(updated->fetched_bytes, archive::reserved_head_len(S) + grown.size() - first.size());
  finish(*updated, r2);
  EXPECT_EQ(common::read_file(r2.archive_path).value(), grown);
  // After install, neither the .part staging file nor its .part.json sidecar is left behind.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "sim_ticks_EURUSD.zelk.part"));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "sim_ticks_EURUSD.zelk.part.json"));

  // Asked again, the archive is current.
  const auto again = install_or_update_archive(r2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->build_kind, BuildKind::Current);
  EXPECT_FALSE(again->staged.has_value());
}

}  // namespace
}  // namespace velmora::download
