#pragma once
// Chooses the process's FX-rate table: the copy built into the program, or a newer copy of
// "fx_usd_daily.bin" in the workspace folder. The choice is made once per process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_core/fx_table.hpp"

namespace zelk::core {

inline constexpr std::string_view kFxFileName = "fx_usd_daily.bin";
// A workspace copy larger than this is treated like a file that cannot be read.
inline constexpr std::uint64_t kFxMaxFileBytes = 64ull << 20;

// The file image built into the program.
std::span<const std::uint8_t> embedded_fx_table_bytes();

// What the loader needs from outside. Every member may be left empty for its default.
struct FxLoadEnvironment {
  // The workspace folder, or an error text. Empty: there is no workspace folder.
  std::function<std::expected<std::string, std::string>()> workspace_dir;
  // Whole-file read. Default: a bounded read of the file.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::filesystem::path&)>
      read_file;
  // One line of text, without its line break. Defaults: standard output and standard error.
  std::function<void(std::string_view)> out_line;
  std::function<void(std::string_view)> err_line;
  // The built-in image. Default: embedded_fx_table_bytes().
  std::optional<std::span<const std::uint8_t>> builtin;
};

// Never fails: a broken built-in copy gives an empty table, a broken, unreadable or older
// workspace copy gives the built-in one. Warnings go to err_line, the confirmation that the
// workspace copy is used to out_line.
FxRateTable load_fx_rate_table(const FxLoadEnvironment& env);

using SharedFxRateTable = std::shared_ptr<const FxRateTable>;

// A table loaded on first use by exactly one caller; concurrent first callers wait for it and
// every caller gets the same handle. The environment of the first call is the one used.
class FxTableHolder {
 public:
  SharedFxRateTable get(const FxLoadEnvironment& env);

 private:
  std::once_flag once_;
  SharedFxRateTable table_;
};

// The process's one table (an FxTableHolder of its own). Never reloaded while the process runs.
SharedFxRateTable shared_fx_rate_table(const FxLoadEnvironment& env);

}  // namespace zelk::core
