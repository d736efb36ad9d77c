#pragma once
// The TCP door's handshake arithmetic on Linux (protocol/link_endpoint.hpp): fresh nonces from
// the kernel's random source and HMAC-SHA256 proofs with OpenSSL's libcrypto.
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/link_endpoint.hpp"

namespace velmora::link {

// Fills `out` from the kernel's random source; false when it cannot (errno tells why).
[[nodiscard]] bool draw_random(std::span<std::uint8_t> out);

// The proof of `role` over the two nonces, keyed with `secret`; none when libcrypto fails.
[[nodiscard]] std::optional<protocol::DoorProof> door_proof(const protocol::LinkSecret& secret,
                                                            protocol::DoorRole role,
                                                            const protocol::DoorNonce& terminal,
                                                            const protocol::DoorNonce& program);

}  // namespace velmora::link
