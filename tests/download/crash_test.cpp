// A transfer killed at any instant leaves a sidecar that it can be resumed from: never a torn
// one, and never one that claims bytes the staging file does not hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "crash_pattern.hpp"
#include "download/staging.hpp"
#include "servers.hpp"
#include "support/temp_dir.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

constexpr std::uint64_t kChunks = 120;
constexpr std::uint64_t kChunk = 65'536;

struct Observed {
  bool sidecar = false;
  std::uint64_t downloaded = 0;
};

// Checks what a killed writer left behind.
Observed check_left_behind(const std::filesystem::path& staging) {
  Observed seen;
  const auto sidecar_path = sidecar_path_of(staging);
  if (!std::filesystem::exists(sidecar_path)) return seen;
  seen.sidecar = true;
  const auto text = common::read_file(sidecar_path);
  EXPECT_TRUE(text.has_value());
  if (!text) return seen;
  const auto sidecar =
      parse_sidecar(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  EXPECT_TRUE(sidecar.has_value()) << "a torn sidecar: " << sidecar.error();
  if (!sidecar) return seen;
  seen.downloaded = sidecar->segments.at(0).downloaded;
  const auto bytes = common::read_file(staging);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return seen;
  EXPECT_GE(bytes->size(), seen.downloaded) << "the sidecar claims bytes past the file's end";
  const std::uint64_t n = std::min<std::uint64_t>(bytes->size(), seen.downloaded);
  for (std::uint64_t i = 0; i < n; ++i) {
    if ((*bytes)[i] != crash_pattern(i)) {
      ADD_FAILURE() << "the sidecar claims byte " << i << " which the file does not hold";
      break;
    }
  }
  return seen;
}

TEST(StagingCrash, ASidecarNeverClaimsMoreThanTheStagingFileHolds) {
  velmora::testing::TempDir dir("crash");
  const auto staging = dir.path() / "sim_ticks_X.zelk.part";
  const std::vector<std::string> argv = {VELMORA_CRASH_WRITER, staging.string(),
                                         std::to_string(kChunks), std::to_string(kChunk)};
  // An undisturbed run records the whole file.
  const auto started = std::chrono::steady_clock::now();
  {
    Child child = spawn(argv, dir.path() / "writer.log");
    ASSERT_GT(child.pid(), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
    child = Child();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << read_text(dir.path() / "writer.log");
  }
  const auto full_run = std::chrono::steady_clock::now() - started;
  const Observed whole = check_left_behind(staging);
  ASSERT_TRUE(whole.sidecar);
  EXPECT_EQ(whole.downloaded, kChunks * kChunk);

  // Then the same run, killed at points spread over its length.
  constexpr int kKills = 30;
  int mid_way = 0;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    remove_staging_files(staging, sidecar_path_of(staging));
    Child child = spawn(argv, dir.path() / "writer.log");
    ASSERT_GT(child.pid(), 0);
    std::this_thread::sleep_for(full_run * i / kKills);
    ::kill(child.pid(), SIGKILL);
    int status = 0;
    ::waitpid(child.pid(), &status, 0);
    child = Child();
    const Observed seen = check_left_behind(staging);
    if (seen.sidecar && seen.downloaded < kChunks * kChunk) ++mid_way;
  }
  // How many kills landed mid-transfer depends on the machine; every one of them was checked.
  RecordProperty("kills_mid_transfer", mid_way);
}

}  // namespace
}  // namespace velmora::download
