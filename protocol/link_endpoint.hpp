#pragma once
// The link's loopback TCP door, for a terminal that cannot open the Unix socket: a Windows
// terminal under Wine, whose sockets have no AF_UNIX. Above the transport nothing changes: the
// same frames, one terminal at a time.
//
// The program listens on 127.0.0.1 at a port of its own choosing and draws a secret at each
// start. Both go into the endpoint file "<runtime>/X.endpoint" beside "X.sock" (0600, in the
// private runtime folder), in this form:
//
//   port=41873
//   secret=<64 hex digits>
//
// The terminal connects and both ends prove they know the secret without sending it, each over
// a fresh nonce of the other, so neither a listener that took over the port of a companion that
// is gone nor a connection replaying an earlier handshake learns the secret or passes:
//
//   terminal -> program   the terminal's nonce (32 random bytes)
//   program -> terminal   the program's nonce (32 random bytes), then its proof:
//                         HMAC-SHA256(secret, "velmora-door-server" nonces)
//   terminal -> program   the terminal's proof: HMAC-SHA256(secret, "velmora-door-client" nonces)
//   program -> terminal   one byte: kDoorAccepted, and the link's frames follow, or kDoorBusy
//                         when another terminal is being served (or the program is between
//                         two), and the connection closes
//
// where "nonces" is the terminal's nonce followed by the program's. The terminal checks the
// program's proof before it sends its own and gives up on a program that cannot prove itself.
// The program closes, without a byte of the link, a connection that has not shown the right
// proof in time. The labels differ, so one side's proof is never the other's.
//
// Header-only and portable: the Windows build of the bridge library reads the file too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::protocol {

inline constexpr std::size_t kSecretBytes = 32;
using LinkSecret = std::array<std::uint8_t, kSecretBytes>;

inline constexpr std::uint8_t kDoorAccepted = 0x01;
inline constexpr std::uint8_t kDoorBusy = 0x02;

// "X.sock" -> "X.endpoint": the file lives beside the socket of the same pipe name.
inline constexpr std::string_view kEndpointExtension = ".endpoint";
// Anything longer is not an endpoint file.
inline constexpr std::size_t kEndpointFileMaxBytes = 256;

struct LinkEndpoint {
  std::uint16_t port = 0;
  LinkSecret secret{};
};

inline std::string format_endpoint(const LinkEndpoint& endpoint) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "port=" + std::to_string(endpoint.port) + "\nsecret=";
  for (const std::uint8_t byte : endpoint.secret) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  text += '\n';
  return text;
}

namespace detail {
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The value after "key=" on the next line of `text`, which is consumed; none when the line does
// not start with the key. A "\r" before the line's end is allowed (a file edited on Windows).
inline std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}
}  // namespace detail

// The endpoint in `text`; none unless it is exactly the form above (port 1 to 65535, decimal
// without sign or leading zero; 64 hex digits of either case).
inline std::optional<LinkEndpoint> parse_endpoint(std::string_view text) {
  if (text.size() > kEndpointFileMaxBytes) return std::nullopt;
  LinkEndpoint endpoint;
  const auto port = detail::take_line(text, "port");
  if (!port || port->empty() || port->size() > 5 || port->front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : *port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  endpoint.port = static_cast<std::uint16_t>(value);
  const auto secret = detail::take_line(text, "secret");
  if (!secret || secret->size() != 2 * kSecretBytes || !text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < kSecretBytes; ++i) {
    const int high = detail::hex_digit((*secret)[2 * i]);
    const int low = detail::hex_digit((*secret)[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    endpoint.secret[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return endpoint;
}

// ---- the handshake ----

inline constexpr std::size_t kDoorNonceBytes = 32;
inline constexpr std::size_t kDoorProofBytes = 32;  // HMAC-SHA256
using DoorNonce = std::array<std::uint8_t, kDoorNonceBytes>;
using DoorProof = std::array<std::uint8_t, kDoorProofBytes>;

// Whose proof: each has its own label, of the same length.
enum class DoorRole { Program, Terminal };
inline constexpr std::string_view kDoorProgramLabel = "velmora-door-server";
inline constexpr std::string_view kDoorTerminalLabel = "velmora-door-client";
static_assert(kDoorProgramLabel.size() == kDoorTerminalLabel.size());

// The program's reply to the terminal's nonce: its own nonce, then its proof.
inline constexpr std::size_t kDoorReplyBytes = kDoorNonceBytes + kDoorProofBytes;

// What a proof is the HMAC-SHA256 of: the role's label, the terminal's nonce, the program's.
using DoorProofInput = std::array<std::uint8_t, kDoorProgramLabel.size() + 2 * kDoorNonceBytes>;
inline DoorProofInput door_proof_input(DoorRole role, const DoorNonce& terminal,
                                       const DoorNonce& program) {
  const std::string_view label = role == DoorRole::Program ? kDoorProgramLabel : kDoorTerminalLabel;
  DoorProofInput input{};
  std::size_t at = 0;
  for (const char c : label) input[at++] = static_cast<std::uint8_t>(c);
  for (const std::uint8_t b : terminal) input[at++] = b;
  for (const std::uint8_t b : program) input[at++] = b;
  return input;
}

// Whether two proofs are equal, in a time that does not depend on where they differ.
inline bool same_proof(const DoorProof& a, const std::uint8_t* b) {
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < kDoorProofBytes; ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace velmora::protocol
