#pragma once
// A workspace of checkpoints written by the program's own checkpoint writer, and the faults a
// checkpoint folder can hold: damaged and empty files, a newer schema, a huge file, a name
// that is not UTF-8, links out of the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_files.hpp"
#include "frames.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets a file's modified time to `ms` UTC milliseconds.
inline void set_mtime_ms(const fs::path& path, std::int64_t ms) {
  const timeval times[2] = {{ms / 1000, (ms % 1000) * 1000}, {ms / 1000, (ms % 1000) * 1000}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

inline std::vector<domain::VirtualDeal> deals_of(std::size_t count) {
  std::vector<domain::VirtualDeal> deals;
  for (std::size_t i = 0; i < count; ++i) deals.push_back(sample_deal(i));
  return deals;
}

inline void set_deals(domain::StateFrame& frame, std::vector<domain::VirtualDeal> deals) {
  std::vector<double> nets;
  for (const auto& d : deals) nets.push_back(d.net_pnl());
  frame.deals = domain::SharedList<domain::VirtualDeal>(std::move(deals));
  frame.deal_net_pnl = domain::SharedList<double>(std::move(nets));
}

class CheckpointWorkspace {
 public:
  CheckpointWorkspace() { fs::create_directories(folder()); }

  const fs::path& base() const { return dir_.path(); }
  fs::path folder() const { return dir_.path() / "checkpoints"; }
  fs::path path_of(const std::string& file_name) const { return folder() / file_name; }

  checkpoints::WorkspaceDirFn workspace_fn() const {
    return [dir = dir_.path().string()] { return std::expected<std::string, std::string>(dir); };
  }

  // Saves `frame` under `name` with the program's writer and answers the file it went to.
  fs::path save(const domain::StateFrame& frame, const std::string& name) const {
    std::optional<fs::path> path;
    checkpoints::write_checkpoint_file(
        {frame,
         {name},
         [&](std::vector<checkpoints::CheckpointWriteResult> results) {
           EXPECT_EQ(results.size(), 1u);
           if (results.size() == 1 && !results[0].error) path = results[0].path;
         }},
        workspace_fn());
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or(fs::path());
  }

  // A checkpoint whose body was cut off half way.
  fs::path save_damaged(const std::string& name) const {
    const fs::path path = save(session_frame("damaged", 1, 3), name);
    const std::string text = read_all(path);
    write_all(path, text.substr(0, text.size() / 2));
    return path;
  }

  // A checkpoint written by a later build (schema 2).
  fs::path save_newer(const std::string& name) const {
    domain::StateFrame frame = session_frame("newer", 1, 2);
    frame.schema_version = 2;
    return save(frame, name);
  }

  // A file larger than any checkpoint that is read (sparse: it costs no disk).
  fs::path make_huge(const std::string& file_name) const {
    const fs::path path = path_of(file_name);
    write_all(path, "{");
    fs::resize_file(path, checkpoints::kMaxCheckpointBytes + 1);
    return path;
  }

  // A valid checkpoint renamed to a file name that is not UTF-8.
  fs::path save_non_utf8(const std::string& name) const {
    const fs::path saved = save(session_frame("latin1", 1, 2), name);
    const fs::path renamed = folder() / (name + "\xE9.json");
    fs::rename(saved, renamed);
    return renamed;
  }

 private:
  TempDir dir_{"ckread"};
};

}  // namespace velmora::testing
