#pragma once
// Where the archive server's address and the bearer credential come from. Neither is ever
// compiled in: a key inside the program could be extracted by anyone, would be shared by every
// user and could not be revoked for one of them. They are read at run time, in this order:
//
//  1. the environment: VELMORA_ARCHIVE_URL and VELMORA_ARCHIVE_TOKEN (both, or neither);
//  2. the per-user file "archive_connection.json" in the program's configuration folder,
//     {"base_url": "https://...", "credential": "..."}, which must be a regular file of this
//     user that nobody else may read or write (mode 0600), since it holds the credential.
//
// When neither supplies both values, the connection is not configured: every archive request
// fails with a text that says how to configure it, and the status reports it. The credential
// is never written anywhere by this program; the address is shown only by its host.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::download {

inline constexpr std::string_view kArchiveUrlVariable = "VELMORA_ARCHIVE_URL";
inline constexpr std::string_view kArchiveTokenVariable = "VELMORA_ARCHIVE_TOKEN";
inline constexpr std::string_view kConnectionFileName = "archive_connection.json";

struct ArchiveConnection {
  std::string base;        // an https: address without trailing '/'
  std::string credential;  // sent as "authorization: Bearer {}", never shown
};

enum class ConnectionSource : std::uint8_t { None, Environment, File };
std::string_view connection_source_name(ConnectionSource source);  // "none", "environment", "file"

enum class ConnectionErrorKind : std::uint8_t {
  NotConfigured,  // no address and credential anywhere
  Unusable,       // present but refused (an unsafe or unreadable file, a bad credential, ...)
  BadAddress,     // the address itself is refused (not https:, a user name in it, ...)
};

struct ConnectionError {
  ConnectionErrorKind kind = ConnectionErrorKind::NotConfigured;
  ConnectionSource source = ConnectionSource::None;
  std::string text;  // a sentence for the user; never holds the credential
};

// The connection of `config_dir`'s file or the environment, as the header describes.
[[nodiscard]] std::expected<ArchiveConnection, ConnectionError> archive_connection(
    const std::filesystem::path& config_dir);

struct ConnectionStatus {
  bool configured = false;
  std::optional<std::string> host;  // host of the address, when one was read
  ConnectionSource source = ConnectionSource::None;
  std::optional<std::string> problem;  // why it is not configured
};
ConnectionStatus archive_connection_status(const std::filesystem::path& config_dir);

// Removes every trailing '/' ("https://h//" -> "https://h").
std::string trim_base_address(std::string_view base);

// Checks an address and a credential from any source: an https: address with a host and without
// user name, password, query or fragment; a credential without control characters. Both are
// trimmed of surrounding white space first.
[[nodiscard]] std::expected<ArchiveConnection, std::string> make_archive_connection(
    std::string_view base, std::string_view credential);

}  // namespace velmora::download
