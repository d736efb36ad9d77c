#pragma once
// The SHA-256 of a staging file computed while a transfer is still writing it: on its own
// thread it reads as far as the transfer says the file is final from byte 0, waits for more,
// and hashes the rest once the transfer has ended. For a large archive the digest is then ready
// almost as soon as the last byte arrives, instead of a whole extra pass over the file after it.
// The digest is hash_archive_file's (64 lower-case hexadecimal characters).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velmora::download {

class FollowingHasher {
 public:
  // `final_bytes` answers how many bytes from offset 0 will not be written again; it is called
  // from the hasher's thread and must be safe to call from there.
  FollowingHasher(std::filesystem::path path, std::function<std::uint64_t()> final_bytes);
  ~FollowingHasher();
  FollowingHasher(const FollowingHasher&) = delete;
  FollowingHasher& operator=(const FollowingHasher&) = delete;

  // Stops following, hashes the rest of the file and answers the digest, or the failure
  // ("cannot open archive for hashing: {}", "cannot read archive for hashing: {}").
  [[nodiscard]] std::expected<std::string, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace velmora::download
