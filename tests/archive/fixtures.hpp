#pragma once
// Shared helpers of the archive tests: a scratch folder and tick shorthands. Every archive
// file is built with the archive writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.hpp"

namespace velmora::archive::fixtures {

namespace aw = velmora::archive_writer;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-archive-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name,
                              const std::vector<std::uint8_t>& bytes) const {
    const auto p = path_ / name;
    if (!aw::write_file(p, bytes)) ADD_FAILURE() << "cannot write " << p;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A tick `sec` seconds into `day` with prices in points.
inline aw::WriterTick tick(std::uint32_t day, std::uint32_t sec, std::int32_t bid,
                           std::int32_t ask) {
  return aw::WriterTick{day * 86'400 + sec, bid, ask};
}

inline constexpr std::int64_t kDayMs = 86'400'000;

}  // namespace velmora::archive::fixtures
