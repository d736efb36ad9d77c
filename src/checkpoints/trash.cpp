/*
 * Moves checkpoint files into a trash subfolder of the checkpoints folder under a stamped name,
 * moves them back, and reports each outcome as compact JSON. Both directions take every distinct
 * path through the same steps. First, examine checks for a regular, non-link .json file directly
 * in the expected folder. Next, a target name is built and checked, the optional hook runs, and
 * rename_no_replace moves the file without overwriting. A path that fails any step is recorded
 * with a reason while the rest carry on, so one call can move some files and refuse others.
 */
#include "checkpoints/trash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "checkpoints/checkpoint_dir.hpp"
#include "checkpoints/checkpoint_list.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "domain/state_frame.hpp"

#ifndef RENAME_NOREPLACE
// This is the Linux flag that makes renameat2 fail with EEXIST instead of replacing an existing
// target.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

int renameat2_noreplace(const char* from, const char* to) {
#ifdef SYS_renameat2
  // Both directory arguments are AT_FDCWD, so relative paths resolve against the current
  // directory. Without SYS_renameat2, the ENOSYS result sends rename_no_replace to its link
  // fallback.
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The file name without its last extension (a leading '.' opens the name, it is no extension).
std::string native_stem(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // For example, "s17_3.json" gives "s17_3", "s17_3.1700.json" gives "s17_3.1700", and ".json"
  // stays ".json".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

struct Examined {
  fs::path resolved;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
};

// The checks the trash and the restore share: metadata, a regular file that is not reached
// through a link, a ".json" name, and a place directly in `folder`.
std::expected<Examined, std::string> examine(const std::string& text, const fs::path& folder) {
  const fs::path path(text);
  struct stat st {};
  // stat follows links, so this checks the file a link names; the lstat below then rejects the
  // link itself.
  if (text.empty() || ::stat(path.c_str(), &st) != 0)
    return std::unexpected("Checkpoint not found");
  if (!S_ISREG(st.st_mode)) return std::unexpected("Checkpoint is not a file");
  // A link is no checkpoint of its own: moving what it names would take another checkpoint
  // (its target) and leave the link dangling.
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return std::unexpected("Checkpoint not found");
  if (S_ISLNK(entry.st_mode)) return std::unexpected("Checkpoint is not a file");
  if (!has_json_extension(path)) return std::unexpected("Checkpoint file must be a .json file");
  auto resolved = resolve_in_checkpoints_folder(folder, path);
  if (!resolved) return std::unexpected(resolved.error());
  Examined e;
  e.resolved = std::move(*resolved);
  e.size = static_cast<std::uint64_t>(st.st_size);
  // For example, 1 s and 500,000,000 ns give 1,500 ms. Any time at or before 1970 reads 0.
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
  e.modified_ms = ms > 0 ? ms : 0;
  return e;
}

// The session id stored in a checkpoint: from the list's cache when it holds this very file
// (same modified time and size), else read from the file. The cache is only read.
std::optional<std::string> stored_session_id(const Examined& e) {
  const fs::path key(strip_verbatim_prefix(e.resolved));
  // A cache hit must match both the modified time and the size. An entry marked invalid gives no
  // session id without reading the file.
  if (auto hit = CheckpointNameCache::instance().lookup(key, e.modified_ms, e.size)) {
    if (!hit->is_valid) return std::nullopt;
    return hit->persistent_session_id;
  }
  auto bytes = read_checkpoint_bytes(e.resolved);
  // Any read or decode failure gives none, and the running-session check then rests on the file
  // name alone.
  if (!bytes) return std::nullopt;
  auto frame = domain::read_state_frame(*bytes);
  if (!frame) return std::nullopt;
  return frame->persistent_session_id;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void write_refused(json::Writer& w, const std::vector<RefusedPath>& refused) {
  w.begin_array();
  for (const auto& r : refused) {
    w.begin_object();
    w.plain_key("path");
    w.string_value(r.path);
    w.plain_key("reason");
    w.string_value(r.reason);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::expected<void, MoveFailure> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (renameat2_noreplace(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  // These errors are taken to mean the no-replace rename is unavailable here, so the
  // link-and-unlink path is tried instead.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // No atomic no-replace rename here: link() refuses an existing target just as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
      // After link the file has two names, and dropping the source completes the move. If the
      // unlink fails, the new name is removed again so the file stays only where it was.
      if (::unlink(from.c_str()) == 0) return {};
      err = errno;
      ::unlink(to.c_str());
      return std::unexpected(MoveFailure{MoveError::Other, common::os_error_text(err)});
    }
    // A link() failure, such as EEXIST for a taken name, is classified below the same way as a
    // renameat2 failure.
    err = errno;
  }
  if (err == EEXIST) {
    return std::unexpected(MoveFailure{MoveError::TargetExists, common::os_error_text(err)});
  }
  return std::unexpected(MoveFailure{MoveError::Other, common::os_error_text(err)});
}

std::optional<std::string> restore_base(std::string_view stem) {
  const std::size_t dot = stem.rfind('.');
  // This reverses the trash naming: "s17_3.1700.json" has stem "s17_3.1700" and base "s17_3". A
  // missing or leading-only dot, an empty tail or a non-digit tail gives none, so "a.", ".5" and
  // "a.12x" are refused.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return std::nullopt;
  for (char c : stem.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(stem.substr(0, dot));
}

std::expected<TrashResult, std::string> move_checkpoints_to_trash(
    const fs::path& checkpoints_folder, const std::vector<std::string>& paths,
    const std::optional<std::string>& running_session, std::int64_t stamp_ms,
    const BeforeMoveHook& before_move) {
  // The limit is checked before anything moves, so an oversized request fails as a whole rather
  // than path by path.
  if (paths.size() > kMaxTrashPaths) return std::unexpected(std::string{kTooManyPaths});
  TrashResult result;
  const fs::path trash_folder = checkpoints_folder / kTrashFolderName;
  bool trash_created = false;
  std::unordered_set<std::string> seen;
  for (const auto& text : paths) {
    // Duplicates are dropped by exact text only. A second, different text naming an already moved
    // file reads "Checkpoint not found".
    if (!seen.insert(text).second) continue;
    const auto refuse = [&](std::string reason) {
      result.refused.push_back(RefusedPath{text, std::move(reason)});
    };
    auto examined = examine(text, checkpoints_folder);
    if (!examined) {
      refuse(examined.error());
      continue;
    }
    const std::string stem = native_stem(examined->resolved);
    const std::string stem_text = common::to_utf8_lossy(stem);
    if (running_session) {
      const auto stored = stored_session_id(*examined);
      // The file is refused when either its stem or its stored session id equals the running
      // session.
      if (stem_text == *running_session || (stored && *stored == *running_session)) {
        refuse(std::string{kRunningSessionCheckpoint});
        continue;
      }
    }
    // The trash folder is created only once a path has passed every check. A failed creation
    // refuses that path, and creation is tried again for the next one.
    if (!trash_created) {
      std::error_code ec;
      fs::create_directories(trash_folder, ec);
      if (ec) {
        refuse(common::os_error_text(ec.value()));
        continue;
      }
      trash_created = true;
    }
    // Every file in one call shares stamp_ms, so "s17_3.json" with stamp 1700 becomes
    // "s17_3.1700.json".
    const fs::path target = trash_folder / fmt::format("{}.{}.json", stem, stamp_ms);
    // The early check gives a clear refusal, and rename_no_replace still refuses a name taken
    // after it.
    if (exists_no_follow(target)) {
      refuse(std::string{kTrashNameTaken});
      continue;
    }
    if (before_move) before_move(target);
    if (auto moved = rename_no_replace(examined->resolved, target); !moved) {
      refuse(moved.error().kind == MoveError::TargetExists ? std::string{kTrashNameTaken}
                                                           : moved.error().text);
      continue;
    }
    result.moved.push_back(
        TrashedCheckpoint{text, common::path_text(target), stem_text, examined->size});
    // Only moved files add to freed_bytes, using the size that examine read.
    result.freed_bytes += examined->size;
  }
  return result;
}

RestoreResult restore_checkpoints_from_trash(const fs::path& checkpoints_folder,
                                             const std::vector<std::string>& paths,
                                             const BeforeMoveHook& before_move) {
  RestoreResult result;
  const fs::path trash_folder = checkpoints_folder / kTrashFolderName;
  std::unordered_set<std::string> seen;
  for (const auto& text : paths) {
    if (!seen.insert(text).second) continue;
    const auto refuse = [&](std::string reason) {
      result.refused.push_back(RefusedPath{text, std::move(reason)});
    };
    // The file is examined against the trash folder, so only files directly in it can be restored.
    auto examined = examine(text, trash_folder);
    if (!examined) {
      refuse(examined.error());
      continue;
    }
    const auto base = restore_base(native_stem(examined->resolved));
    if (!base) {
      refuse(std::string{kNotATrashedCheckpoint});
      continue;
    }
    // The stamp is dropped, so "s17_3.1700.json" returns as "s17_3.json".
    const fs::path target = checkpoints_folder / (*base + ".json");
    if (exists_no_follow(target)) {
      refuse(std::string{kRestoreNameTaken});
      continue;
    }
    // An autosave may write this very name between the check above and the move: the move
    // then fails instead of destroying the newer file.
    if (before_move) before_move(target);
    if (auto moved = rename_no_replace(examined->resolved, target); !moved) {
      refuse(moved.error().kind == MoveError::TargetExists ? std::string{kRestoreNameTaken}
                                                           : moved.error().text);
      continue;
    }
    result.restored.push_back(
        RestoredCheckpoint{text, common::path_text(target), common::to_utf8_lossy(*base)});
  }
  return result;
}

std::string trash_result_json(const TrashResult& result) {
  json::Writer w(json::Style::kCompact, 128 + result.moved.size() * 256);
  w.begin_object();
  w.plain_key("moved");
  w.begin_array();
  for (const auto& m : result.moved) {
    w.begin_object();
    w.plain_key("original_path");
    w.string_value(m.original_path);
    w.plain_key("trash_path");
    w.string_value(m.trash_path);
    w.plain_key("name");
    w.string_value(m.name);
    w.plain_key("size");
    w.u64_value(m.size);
    w.end_object();
  }
  w.end_array();
  w.plain_key("refused");
  write_refused(w, result.refused);
  w.plain_key("freed_bytes");
  w.u64_value(result.freed_bytes);
  w.end_object();
  return w.take();
}

std::string restore_result_json(const RestoreResult& result) {
  json::Writer w(json::Style::kCompact, 128 + result.restored.size() * 256);
  w.begin_object();
  w.plain_key("restored");
  w.begin_array();
  for (const auto& r : result.restored) {
    w.begin_object();
    w.plain_key("trash_path");
    w.string_value(r.trash_path);
    w.plain_key("restored_path");
    w.string_value(r.restored_path);
    w.plain_key("name");
    w.string_value(r.name);
    w.end_object();
  }
  w.end_array();
  w.plain_key("refused");
  write_refused(w, result.refused);
  w.end_object();
  return w.take();
}

}  // namespace velmora::checkpoints
