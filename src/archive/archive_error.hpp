#pragma once
// Errors of archive files: the text shown to users and a kind that callers sort by.
#include <string>

namespace velmora::archive {

enum class ArchiveErrorKind {
  InvalidData,       // the file is not a usable archive (the format texts)
  PermissionDenied,  // EACCES, EPERM
  InUse,             // EBUSY, ETXTBSY: Linux's nearest to a file held by another process
  NotFound,          // ENOENT, ENOTDIR
  Io,                // any other system error
};

struct ArchiveError {
  ArchiveErrorKind kind = ArchiveErrorKind::Io;
  std::string message;
};

inline ArchiveError invalid_data(std::string message) {
  return ArchiveError{ArchiveErrorKind::InvalidData, std::move(message)};
}
// A system error with its "<message> (os error N)" text.
ArchiveError os_error(int err);

}  // namespace velmora::archive
