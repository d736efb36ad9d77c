#pragma once
// Shared helpers of the archive tests: a scratch folder that writes archives and tick shorthands.
// Every archive file is built with the archive writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::archive::fixtures {

namespace aw = velmora::archive_writer;

// The shared scratch folder, which also writes archive bytes into itself.
class TempDir : public velmora::testing::TempDir {
 public:
  TempDir() : velmora::testing::TempDir("archive") {}

  std::filesystem::path write(const std::string& name,
                              const std::vector<std::uint8_t>& bytes) const {
    const auto p = path() / name;
    if (!aw::write_file(p, bytes)) ADD_FAILURE() << "cannot write " << p;
    return p;
  }
};

// A tick `sec` seconds into `day` with prices in points.
inline aw::WriterTick tick(std::uint32_t day, std::uint32_t sec, std::int32_t bid,
                           std::int32_t ask) {
  return aw::WriterTick{day * 86'400 + sec, bid, ask};
}

inline constexpr std::int64_t kDayMs = 86'400'000;

}  // namespace velmora::archive::fixtures
