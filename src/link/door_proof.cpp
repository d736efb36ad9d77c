/*
 * Implements the handshake primitives: a random fill that loops over getrandom until the buffer is
 * full, and an HMAC-SHA256 proof over the role and both nonces.
 */
#include "link/door_proof.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

namespace velmora::link {

bool draw_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked, or fail with EINTR on a signal; the loop
    // retries in both cases, and any other error ends with false.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<protocol::DoorProof> door_proof(const protocol::LinkSecret& secret,
                                              protocol::DoorRole role,
                                              const protocol::DoorNonce& terminal,
                                              const protocol::DoorNonce& program) {
  const protocol::DoorProofInput input = protocol::door_proof_input(role, terminal, program);
  protocol::DoorProof proof{};
  unsigned int length = 0;
  // A null result, or a digest length other than the proof's size, yields no proof, so a partly
  // written proof is never returned.
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), input.data(), input.size(),
           proof.data(), &length) == nullptr ||
      length != proof.size()) {
    return std::nullopt;
  }
  return proof;
}

}  // namespace velmora::link
