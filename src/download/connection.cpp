/*
 * Resolves the archive server address and credential. A pair of environment variables takes
 * precedence, and only when both are unset is a per-user JSON file read. That file is used only if
 * it is a regular file owned by the effective user, closed to group and others, and at most 64
 * KiB. Every source passes through make_archive_connection, which trims, validates and normalizes
 * the pair. archive_connection_status reduces the outcome to configured/source/host/problem for
 * display, never exposing the credential.
 */
#include "download/connection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.hpp"
#include "common/json/record.hpp"
#include "common/text.hpp"
#include "download/http_client.hpp"

namespace velmora::download {

namespace {

// A connection file is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kMaxConnectionFile = 65'536;

struct ConnectionFile {
  std::string base_url;
  std::string credential;
};

// Member map used by json::from_text; together with deny_unknown_members, any key other than these
// two makes the file unusable.
constexpr auto describe(std::type_identity<ConnectionFile>) {
  using R = ConnectionFile;
  return json::record<R>("ConnectionFile", json::member("base_url", &R::base_url),
                         json::member("credential", &R::credential));
}

// An unset or blank variable counts as absent. The value is returned untrimmed;
// make_archive_connection trims it later.
std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || common::is_blank(v)) return std::nullopt;
  return std::string(v);
}

std::string how_to_configure(const std::filesystem::path& file) {
  return fmt::format(
      "No archive server is configured: set {} and {}, or write the address and the credential "
      "into {} (readable only by you, mode 0600).",
      kArchiveUrlVariable, kArchiveTokenVariable, common::path_text(file));
}

ConnectionError error(ConnectionErrorKind kind, ConnectionSource source, std::string text) {
  return ConnectionError{kind, source, std::move(text)};
}

// O_NONBLOCK keeps a FIFO at the path from blocking the open, and all checks use fstat on that
// same descriptor, so the bytes read come from the file that was checked. A missing file means
// NotConfigured with source None, while any other failure is Unusable. errno is saved right after
// fstat because read and close may change it.
std::expected<ConnectionFile, ConnectionError> read_connection_file(
    const std::filesystem::path& file) {
  auto unusable = [&](std::string text) {
    return std::unexpected(error(ConnectionErrorKind::Unusable, ConnectionSource::File,
                                 fmt::format("{}: {}", common::path_text(file), text)));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::unexpected(error(ConnectionErrorKind::NotConfigured, ConnectionSource::None,
                                   how_to_configure(file)));
    }
    return unusable(
        fmt::format("cannot open the archive connection file: {}", common::os_error_text(errno)));
  }
  struct stat st {};
  const int stat_rc = ::fstat(fd, &st);
  const int stat_err = errno;
  std::string text;
  bool read_ok = false;
  if (stat_rc == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxConnectionFile) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    read_ok = true;
    // Retries on EINTR; a zero-byte read before the recorded size is reached (the file shrank)
    // counts as a failed read.
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        read_ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // Problems are reported in a fixed order, one at a time. For example, mode 0644 gives 0644 & 077
  // = 044, so the file is refused and the message shows "0644".
  if (stat_rc != 0) {
    return unusable(fmt::format("cannot read the archive connection file: {}",
                                common::os_error_text(stat_err)));
  }
  if (!S_ISREG(st.st_mode)) return unusable("the archive connection file is not a regular file");
  if (st.st_uid != ::geteuid()) {
    return unusable("the archive connection file belongs to another user; it is not used");
  }
  if ((st.st_mode & 077) != 0) {
    return unusable(fmt::format(
        "the archive connection file holds the credential but other users may read or change "
        "it (mode {:04o}); it is not used until you run: chmod 600 {}",
        st.st_mode & 07777, common::path_text(file)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConnectionFile) {
    return unusable(
        fmt::format("the archive connection file is larger than {} bytes", kMaxConnectionFile));
  }
  if (!read_ok) return unusable("cannot read the archive connection file");
  json::ReadOptions options;
  options.deny_unknown_members = true;
  auto parsed = json::from_text<ConnectionFile>(text, options);
  if (!parsed) {
    // The reader's message names keys and places, never values, so the credential stays out.
    return unusable(
        fmt::format("the archive connection file is not a JSON object with \"base_url\" and "
                    "\"credential\": {}",
                    parsed.error()));
  }
  return *parsed;
}

// What is wrong with a (trimmed) server address, or none.
std::optional<std::string> address_problem(std::string_view b) {
  for (const char ch : b) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7F) {
      return "the archive server address must not contain spaces or control characters";
    }
  }
  if (!is_https_url(b)) {
    return "the archive server address must be an https:// address with a host";
  }
  const auto scheme_end = b.find("://") + 3;
  const std::string_view authority = b.substr(scheme_end, b.find('/', scheme_end) - scheme_end);
  if (authority.find('@') != std::string_view::npos) {
    return "the archive server address must not contain a user name or password; the credential "
           "is set on its own";
  }
  if (b.find_first_of("?#") != std::string_view::npos) {
    return "the archive server address must not contain '?' or '#'";
  }
  return std::nullopt;
}

// Whether a refused pair was refused for its address or for its credential.
ConnectionErrorKind refusal_kind(std::string_view base) {
  return address_problem(common::trim(base)) ? ConnectionErrorKind::BadAddress
                                             : ConnectionErrorKind::Unusable;
}

}  // namespace

std::string_view connection_source_name(ConnectionSource source) {
  switch (source) {
    case ConnectionSource::Environment:
      return "environment";
    case ConnectionSource::File:
      return "file";
    case ConnectionSource::None:
      break;
  }
  return "none";
}

std::string trim_base_address(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::expected<ArchiveConnection, std::string> make_archive_connection(std::string_view base,
                                                                      std::string_view credential) {
  const std::string_view b = common::trim(base);
  const std::string_view c = common::trim(credential);
  if (auto problem = address_problem(b)) return std::unexpected(std::move(*problem));
  if (c.empty()) return std::unexpected("the archive credential is empty");
  for (const char ch : c) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F) {
      return std::unexpected("the archive credential must not contain control characters");
    }
  }
  return ArchiveConnection{trim_base_address(b), std::string(c)};
}

// Once either variable is set, the file is never consulted, so a half-set pair is reported instead
// of silently falling back.
std::expected<ArchiveConnection, ConnectionError> archive_connection(
    const std::filesystem::path& config_dir) {
  const auto url = env_value(kArchiveUrlVariable);
  const auto token = env_value(kArchiveTokenVariable);
  if (url || token) {
    if (!url || !token) {
      // Half of a pair is a mistake worth naming; mixing it with the file would hide it.
      const std::string_view missing = url ? kArchiveTokenVariable : kArchiveUrlVariable;
      const std::string_view present = url ? kArchiveUrlVariable : kArchiveTokenVariable;
      return std::unexpected(
          error(ConnectionErrorKind::NotConfigured, ConnectionSource::Environment,
                fmt::format("{} is set but {} is not; set both to use the archive server.", present,
                            missing)));
    }
    auto made = make_archive_connection(*url, *token);
    if (!made) {
      return std::unexpected(error(
          refusal_kind(*url), ConnectionSource::Environment,
          fmt::format("{} / {}: {}", kArchiveUrlVariable, kArchiveTokenVariable, made.error())));
    }
    return *made;
  }
  const auto file = config_dir / kConnectionFileName;
  auto read = read_connection_file(file);
  if (!read) return std::unexpected(read.error());
  auto made = make_archive_connection(read->base_url, read->credential);
  if (!made) {
    return std::unexpected(error(refusal_kind(read->base_url), ConnectionSource::File,
                                 fmt::format("{}: {}", common::path_text(file), made.error())));
  }
  return *made;
}

// On success the source is re-derived from the URL variable, which suffices because an environment
// success needs both variables set. On failure the host stays unset and only the error's source
// and text are kept.
ConnectionStatus archive_connection_status(const std::filesystem::path& config_dir) {
  ConnectionStatus status;
  auto c = archive_connection(config_dir);
  if (c) {
    status.configured = true;
    status.host = url_host(c->base);
    status.source =
        env_value(kArchiveUrlVariable) ? ConnectionSource::Environment : ConnectionSource::File;
    return status;
  }
  status.source = c.error().source;
  status.problem = c.error().text;
  return status;
}

}  // namespace velmora::download
