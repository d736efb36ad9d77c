/*
 * Feeds a staging file to a SHA-256 digest in file order while a transfer is still writing it. A
 * worker thread reads up to the final_bytes() limit one piece at a time and sleeps when it has
 * caught up. finish stops and joins that thread, then hashes from `hashed` to the end of the file
 * and formats the digest. `hashed` is only ever touched by one thread at a time, because finish
 * joins before using it.
 */
#include "download/following_hasher.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "common/files.hpp"
#include "download/file_io.hpp"

namespace velmora::download {

namespace {

// At most 1 MiB is read per pass, so the follower tests `stop` at least once per MiB.
constexpr std::size_t kPiece = 1 << 20;
constexpr auto kIdle = std::chrono::milliseconds(2);

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

struct FollowingHasher::State {
  std::filesystem::path path;
  std::function<std::uint64_t()> final_bytes;
  UniqueFd fd;
  DigestCtx ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kPiece);
  std::uint64_t hashed = 0;
  std::optional<std::string> error;
  std::atomic<bool> stop{false};

  // Hashes [hashed, until); false (with `error`) on a read failure, or at the end of the file.
  bool hash_to(std::uint64_t until, bool to_end) {
    // When not reading to the end, a read that returns 0 before `until` ends the follow without an
    // error, and finish hashes the rest.
    while (to_end || hashed < until) {
      const std::size_t want =
          to_end ? kPiece
                 : static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, until - hashed));
      const ssize_t n = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(hashed));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = fmt::format("cannot read archive for hashing: {}", common::os_error_text(errno));
        return false;
      }
      if (n == 0) return to_end;  // the end of the file: done, or (following) nothing more yet
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
      hashed += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void follow() {
    while (!stop.load() && !error) {
      const std::uint64_t until = final_bytes();
      if (hashed < until) {
        if (!hash_to(std::min<std::uint64_t>(until, hashed + kPiece), false)) return;
      } else {
        std::this_thread::sleep_for(kIdle);
      }
    }
  }
};

FollowingHasher::FollowingHasher(std::filesystem::path path,
                                 std::function<std::uint64_t()> final_bytes)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->final_bytes = std::move(final_bytes);
  state_->fd = open_for_reading(state_->path);
  if (!state_->fd) {
    state_->error =
        fmt::format("cannot open archive for hashing: {}", common::os_error_text(errno));
    return;
  }
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    state_->error = "cannot read archive for hashing: SHA-256 is not available";
    return;
  }
  thread_ = std::jthread([s = state_.get()] { s->follow(); });
}

FollowingHasher::~FollowingHasher() {
  // Only raises stop; thread_ is destroyed before state_ and a jthread joins on destruction, so
  // the follower has left before its State goes.
  state_->stop.store(true);
}

std::expected<std::string, std::string> FollowingHasher::finish() {
  state_->stop.store(true);
  if (thread_.joinable()) thread_.join();
  State& s = *state_;
  if (s.error) return std::unexpected(*s.error);
  // Hashes the tail that landed after the follower's last look.
  if (!s.hash_to(0, true)) return std::unexpected(*s.error);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(s.ctx.get(), digest.data(), &len);
  std::string hex;
  hex.reserve(len * 2);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0x3f gives "3f", so the 32 SHA-256 bytes make 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace velmora::download
