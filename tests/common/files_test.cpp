#include "common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/crc32.hpp"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("velmora-files-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "state.json";
  { std::ofstream(target) << "old"; }
  ASSERT_TRUE(atomic_write_file(target, std::string_view("new content")).has_value());
  const auto read = read_file(target);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string(read->begin(), read->end()), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicWrite, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  // A non-empty folder in the target's place makes the final rename fail.
  const fs::path target = dir_ / "keep";
  fs::create_directories(target);
  { std::ofstream(target / "inner.txt") << "precious"; }
  const auto res = atomic_write_file(target, std::string_view("x"));
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().find("os error"), std::string::npos) << res.error();
  const auto read = read_file(target / "inner.txt");
  EXPECT_EQ(std::string(read->begin(), read->end()), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicWrite, MissingFolderIsAnError) {
  const auto res = atomic_write_file(dir_ / "no" / "such" / "file", std::string_view("x"));
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().find("(os error 2)"), std::string::npos) << res.error();
}

using ReadFile = TempDir;

TEST_F(ReadFile, BoundsWhatItAccepts) {
  const fs::path p = dir_ / "big";
  { std::ofstream(p) << std::string(1000, 'x'); }
  EXPECT_TRUE(read_file(p, 1000).has_value());
  EXPECT_FALSE(read_file(p, 999).has_value());
  EXPECT_FALSE(read_file(dir_ / "missing").has_value());
}

TEST(Crc32, MatchesTheIsoHdlcCheckValue) {
  const std::string check = "123456789";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  EXPECT_EQ(crc32(bytes), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32(bytes.first(4)), bytes.subspan(4)), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

}  // namespace
}  // namespace velmora::common
