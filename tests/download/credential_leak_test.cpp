// The bearer credential reaches the server and nothing else: not the trace log, not a request
// trace, not an error text, not a progress report, not a file beside the archive, not the
// program's output, whether the runs succeed or fail.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/files.hpp"
#include "download/connection.hpp"
#include "download/driver.hpp"
#include "download/job_state.hpp"
#include "download/requests.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-LEAKCHECK-Qx7mZ2p9";
constexpr std::uint32_t S = kDay2024;

// Sends this process's standard output and error into a file while it lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(const std::filesystem::path& file) : file_(file) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedOutput() { restore(); }
  std::string text() {
    restore();
    return read_text(file_);
  }

 private:
  void restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::filesystem::path file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

struct NoFallbacks : TransferDrivers {
  std::expected<WholeInstall, ArchiveFetchError> install_archive(const TransferContext&) override {
    return std::unexpected(ArchiveFetchError::other("not in this test"));
  }
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> download_archive_resumable(
      const TransferContext&, UpdateFallbackReason, std::uint64_t) override {
    return std::unexpected(ArchiveFetchError::other("not in this test"));
  }
  std::expected<ArchiveInstallOutcome, ArchiveFetchError> update_archive_in_place(
      const TransferContext&, const archive::ArchiveHeader&, std::uint64_t) override {
    return std::unexpected(ArchiveFetchError::other("not in this test"));
  }
  std::expected<RegionInstall, ArchiveFetchError> fetch_archive_region(
      const TransferContext&, const std::optional<std::filesystem::path>&,
      const std::vector<std::uint8_t>&, const archive::StagingPlan&) override {
    return std::unexpected(ArchiveFetchError::other("not in this test"));
  }
};

TEST(CredentialLeak, NoOutputOfGoodOrFailingRunsHoldsTheCredential) {
  ArchiveStateGuard state;
  TempDir work("leak");
  VELMORA_START_FAULT_SERVER(server, routes({}));
  const std::string echo = std::string("you sent: authorization: Bearer ") + kToken;
  const auto installed = make_archive(S, S + 5, {S, S + 2, S + 4});
  const auto grown = make_archive(S, S + 9, {S, S + 2, S + 4, S + 7, S + 9});
  write_bytes(server->dir() / "grown.zelk", grown);
  const auto entry = entry_for("EURUSD", "/a/sim_ticks_EURUSD.zelk", grown, S, S + 9);
  const json serve = {{"serve", (server->dir() / "grown.zelk").string()}, {"etag", "\"g\""}};
  server->set_routes(routes({
      {"/manifest.json", {json{{"text", manifest_json({entry}).dump()}}}},
      {"/a/sim_ticks_EURUSD.zelk", {serve}},
      {"/bad/manifest.json", {json{{"status", 401}, {"text", echo}}}},
      {"/broken/manifest.json", {json{{"status", 500}, {"text", echo + " " + echo}}}},
      {"/redirect",
       {json{{"status", 302},
             {"headers",
              header_list({{"Location", std::string("https://127.0.0.1:1/?t=") + kToken}})},
             {"text", echo}}}},
      {"/refused.zelk", {json{{"status", 403}, {"text", echo}}}},
      {"GET /retry/sim_ticks_EURUSD.zelk", {json{{"status", 200}, {"text", echo}}}},
      {"/retry/sim_ticks_EURUSD.zelk", {serve}},
  }));

  std::vector<std::string> seen;  // every text the runs produced
  TraceRecorder trace;
  HttpSettings settings = test_settings(2s);
  settings.trace = [&](std::string_view line) { seen.emplace_back(line); };
  CapturedOutput output(work.path() / "output.txt");
  {
    const HttpClient c = *HttpClient::create(settings);
    // Catalogue: good, refused with an echoing body, failing with one, no server, no trust.
    const auto good = fetch_archive_manifest(c, server->base(), kToken);
    EXPECT_TRUE(good.has_value());
    for (const std::string& base : {server->base() + "/bad", server->base() + "/broken",
                                    std::string("https://127.0.0.1:1")}) {
      const auto failed = fetch_archive_manifest(c, base, kToken);
      ASSERT_FALSE(failed.has_value());
      seen.push_back(failed.error().text);
    }
    HttpSettings untrusted = settings;
    untrusted.ca_file.reset();
    const auto no_trust =
        fetch_archive_manifest(*HttpClient::create(untrusted), server->base(), kToken);
    ASSERT_FALSE(no_trust.has_value());
    seen.push_back(no_trust.error().text);

    // Requests whose address carries the credential as user name and in the query.
    HttpRequest odd;
    odd.url = "https://user:" + std::string(kToken) +
              "@127.0.0.1:" + server->base().substr(server->base().rfind(':') + 1) +
              "/redirect?key=" + kToken;
    odd.headers.add("authorization", bearer_header_value(kToken));
    const auto redirected = c.fetch(odd, 1000);
    if (!redirected) seen.push_back(redirected.error());

    // Archive requests: a refusal, a server head, a prefix with a stale validator.
    seen.push_back(compose_fetch_failure_text(std::get<ArchiveFetchError>(
        fetch_archive_prefix(c, server->url("/refused.zelk"), kToken, std::nullopt, 9, 100))));
    const auto head = fetch_server_head(c, server->base(), kToken, entry);
    EXPECT_TRUE(head.has_value());

    // The driver: an update that appends, and one whose head is refused four times.
    NoFallbacks drivers;
    for (const std::string file : {"/a/sim_ticks_EURUSD.zelk", "/retry/sim_ticks_EURUSD.zelk"}) {
      write_bytes(work.path() / "sim_ticks_EURUSD.zelk", installed);
      ArchiveInstallRequest r;
      r.update = true;
      r.symbol = "EURUSD";
      r.connection = ArchiveConnection{server->base(), kToken};
      r.entry = entry;
      r.entry.file = file;
      r.archive_path = work.path() / "sim_ticks_EURUSD.zelk";
      r.folder = work.path();
      r.sink = [&](const DownloadProgress& p) { seen.push_back(p.symbol); };
      r.drivers = &drivers;
      r.policy.delays = {1ms, 1ms, 1ms};
      r.http = settings;
      const auto got = install_or_update_archive(r);
      if (!got) seen.push_back(compose_fetch_failure_text(got.error()));
    }

    // The connection: a configuration that is refused must not show its credential either.
    std::ofstream(work.path() / "archive_connection.json")
        << R"({"base_url": "http://plain.example", "credential": ")" << kToken << "\"}";
    ::chmod((work.path() / "archive_connection.json").c_str(), 0600);
    {
      ScopedEnv url("VELMORA_ARCHIVE_URL", std::nullopt);
      ScopedEnv tok("VELMORA_ARCHIVE_TOKEN", std::nullopt);
      seen.push_back(archive_connection(work.path()).error().text);
      ::chmod((work.path() / "archive_connection.json").c_str(), 0644);
      seen.push_back(archive_connection(work.path()).error().text);
      seen.push_back(archive_connection_status(work.path()).problem.value_or(""));
    }
    std::filesystem::remove(work.path() / "archive_connection.json");
  }
  seen.push_back(output.text());
  for (const auto& line : trace.lines()) seen.push_back(line);
  for (const auto& f : std::filesystem::recursive_directory_iterator(work.path())) {
    if (f.is_regular_file()) seen.push_back(read_text(f.path()));
  }

  ASSERT_GT(seen.size(), 15u);
  for (const auto& text : seen) EXPECT_THAT(text, Not(HasSubstr(kToken)));
  // The retries ran, so their trace lines were among the texts checked.
  EXPECT_FALSE(trace.events("archive_update_retry").empty());
  // And the credential did reach the server, on every request.
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& q : requests) {
    EXPECT_EQ(q.header("authorization"), std::string("Bearer ") + kToken) << q.path;
  }
}

}  // namespace
}  // namespace velmora::download
