#pragma once
// A scratch folder for a benchmark's archives, removed with everything in it when it goes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::bench {

class Scratch {
 public:
  explicit Scratch(const std::string& tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("velmora-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::bench
