/*
 * Gives tests scratch folders and temporarily changed environment variables. fresh_dir names a
 * folder after the process id and the running test, TempDir gets a unique one from mkdtemp and
 * deletes it when destroyed, and ScopedEnv puts back a variable's earlier value, or its absence,
 * when it goes.
 */
#pragma once
// Scratch folders and scoped environment variables, shared by every test program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace velmora::testing {

// Must run inside a test, because it reads the current test's name; whatever an earlier run left
// at that path is deleted first.
inline std::filesystem::path fresh_dir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora-" + tag + "-" + std::to_string(::getpid()) + "-" + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A private scratch folder that is removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("velmora-" + tag + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern then holds the created path; if
    // it fails, the process ends.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The earlier value is copied before it is changed, so the destructor can restore it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Keeps the caller's pointer, so the name string must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmora::testing
