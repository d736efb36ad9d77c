#include "checkpoints/checkpoint_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <utility>

#include "checkpoints/synced_file.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

std::mutex g_write_mutex;
std::atomic<bool> g_lock_warned{false};

// Picking a name and writing it are one step for every writer: the engine's writer thread, the
// engine loop saving inline, and writers in other processes (through the lock file). Otherwise
// two writers could both find a name free, or both take over one temporary file.
class FolderWriteLock {
 public:
  explicit FolderWriteLock(const fs::path& folder) : guard_(g_write_mutex) {
    const fs::path file = folder / kCheckpointLockFileName;
    fd_ = common::open_own_file(file.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd_ < 0) {
      warn(file, errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      warn(file, errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~FolderWriteLock() {
    if (fd_ >= 0) ::close(fd_);  // also releases the flock
  }
  FolderWriteLock(const FolderWriteLock&) = delete;
  FolderWriteLock& operator=(const FolderWriteLock&) = delete;

 private:
  // Writing goes on under the process lock alone: a checkpoint that is not saved at all is the
  // worse outcome, and a second process writing the same folder is rare. Said once per process.
  static void warn(const fs::path& file, int err) {
    if (g_lock_warned.exchange(true)) return;
    std::cerr << fmt::format(
        "[WARN] checkpoint folder lock {} unavailable: {}; other processes are not kept out\n",
        common::path_text(file), common::os_error_text(err));
  }

  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

bool name_is_free(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

// The file a checkpoint of this stem goes to: the first of "{stem}.json", "{stem}_1.json" …
// "{stem}_9999.json" that is free or already holds a checkpoint of the same session. Frames
// without a persistent id count as one session among themselves, so their automatic saves keep
// replacing one file and never a file of a session that has an id.
std::expected<fs::path, std::string> choose_checkpoint_path(const fs::path& folder,
                                                            const std::string& stem,
                                                            std::string_view session_id) {
  auto usable = [&](const fs::path& path) {
    if (name_is_free(path)) return true;
    return is_same_session_checkpoint(path, session_id);
  };
  fs::path candidate = folder / fmt::format("{}.json", stem);
  if (usable(candidate)) return candidate;
  for (std::uint32_t n = 1; n <= kMaxNameNumber; ++n) {
    candidate = folder / fmt::format("{}_{}.json", stem, n);
    if (usable(candidate)) return candidate;
  }
  return std::unexpected(fmt::format(
      "no free checkpoint name for \"{0}\": {0}.json and {0}_1.json to {0}_{1}.json all hold "
      "checkpoints of other sessions",
      stem, kMaxNameNumber));
}

CheckpointWriteResult write_entry(const fs::path& folder, const domain::StateFrame& frame,
                                  const std::optional<std::string>& name, std::string_view bytes) {
  CheckpointWriteResult result{name, std::nullopt, std::nullopt};
  try {
    const std::string stem = checkpoint_stem(checkpoint_base_name(frame, name));
    auto path = choose_checkpoint_path(folder, stem, frame.persistent_session_id);
    if (!path) {
      result.error = std::move(path.error());
      return result;
    }
    result.path = std::move(*path);
    auto written = write_file_synced(*result.path, bytes, kCheckpointTempExtension);
    if (!written) result.error = std::move(written.error());
  } catch (const std::exception& e) {
    result.error = fmt::format("checkpoint write failed: {}", e.what());
  }
  return result;
}

}  // namespace

std::string checkpoint_base_name(const domain::StateFrame& frame,
                                 const std::optional<std::string>& requested_name) {
  if (requested_name) return *requested_name;
  if (!frame.persistent_session_id.empty()) return frame.persistent_session_id;
  if (!frame.positions.empty()) return "autosave_" + frame.positions.front().symbol;
  if (!frame.deals.empty()) return "autosave_" + frame.deals[0].symbol;
  return "autosave_UNKNOWN";
}

std::string checkpoint_stem(std::string_view base) {
  std::string stem;
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < base.size() && count < kMaxStemScalars; ++count) {
    const common::Utf8Char c = common::decode_utf8(base, pos);
    const char32_t cp = c.code_point;
    const bool keep = c.length == 1 && ((cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') ||
                                        (cp >= U'0' && cp <= U'9') || cp == U'-');
    stem += keep ? static_cast<char>(cp) : '_';
    pos += c.length == 0 ? 1 : c.length;  // an invalid byte is one character of its own
  }
  return stem.empty() ? std::string("auto_checkpoint") : stem;
}

bool is_same_session_checkpoint(const fs::path& path, std::string_view persistent_session_id) {
  // Only a regular file is read: opening a named pipe would wait for a writer forever.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto bytes = common::read_file(path, kMaxCheckpointBytes);
  if (!bytes) return false;
  const auto frame = domain::read_state_frame(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return frame && frame->schema_version <= domain::kStateFrameSchemaVersion &&
         frame->persistent_session_id == persistent_session_id;
}

void write_checkpoint_file(CheckpointJob job, const WorkspaceDirFn& workspace_dir) {
  std::vector<CheckpointWriteResult> results;
  results.reserve(job.names.size());
  // Every entry not yet answered gets this failure.
  auto fail_rest = [&](const std::string& error) {
    for (std::size_t i = results.size(); i < job.names.size(); ++i) {
      results.push_back({job.names[i], std::nullopt, error});
    }
  };
  try {
    auto workspace = workspace_dir ? workspace_dir()
                                   : std::expected<std::string, std::string>(
                                         std::unexpected("no workspace folder is configured"));
    if (!workspace) {
      fail_rest(fmt::format("checkpoint workspace unavailable: {}", workspace.error()));
    } else {
      const fs::path folder = fs::path(*workspace) / kCheckpointsFolderName;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) {
        fail_rest(fmt::format("checkpoint dir unavailable: {}", common::os_error_text(ec.value())));
      } else {
        // Encoded once for all entries.
        std::optional<std::string> bytes;
        try {
          bytes = domain::write_state_frame_pretty(job.frame);
        } catch (const std::exception& e) {
          fail_rest(fmt::format("checkpoint encode failed: {}", e.what()));
        }
        if (bytes && !job.names.empty()) {
          FolderWriteLock lock(folder);
          for (const auto& name : job.names) {
            results.push_back(write_entry(folder, job.frame, name, *bytes));
          }
        }
      }
    }
  } catch (const std::exception& e) {
    fail_rest(fmt::format("checkpoint write failed: {}", e.what()));
  }
  if (job.completion) job.completion(std::move(results));
}

}  // namespace velmora::checkpoints
