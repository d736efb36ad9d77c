/*
 * Checks how the archive server's address and credential are found. archive_connection takes
 * VELMORA_ARCHIVE_URL and VELMORA_ARCHIVE_TOKEN from the environment first, else from a connection
 * file in the given directory. It returns a trimmed base and credential, or an error with a kind,
 * source and text. archive_connection_status reports the same outcome as configured, host, source
 * and problem, without the credential. make_archive_connection and trim_base_address apply the
 * address and credential rules directly.
 */
#include "download/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace velmora::download {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// A recognisable credential, so tests can check that no error text repeats it.
constexpr const char* kSecret = "s3cr3t-credential-value";

// Unsets both variables while a NoEnv lives, so only the connection file can configure the server.
struct NoEnv {
  ScopedEnv url{"VELMORA_ARCHIVE_URL", std::nullopt};
  ScopedEnv token{"VELMORA_ARCHIVE_TOKEN", std::nullopt};
};

// The reader checks permission bits, so the mode is set right after the text is written.
std::filesystem::path write_file(const TempDir& dir, const std::string& text, mode_t mode) {
  const auto p = dir.path() / std::string(kConnectionFileName);
  std::ofstream(p, std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(ArchiveConnection, TheEnvironmentComesFirstAndBothValuesAreNeeded) {
  TempDir dir("conn");
  write_file(dir, R"({"base_url": "https://file.example", "credential": "from-file"})", 0600);
  {
    // Spaces and trailing slashes are trimmed from the address and the newline from the token. The
    // environment wins over the file, which holds different values.
    ScopedEnv url("VELMORA_ARCHIVE_URL", " https://env.example/base/// ");
    ScopedEnv token("VELMORA_ARCHIVE_TOKEN", std::string(kSecret) + "\n");
    const auto c = archive_connection(dir.path());
    ASSERT_TRUE(c.has_value()) << c.error().text;
    EXPECT_EQ(c->base, "https://env.example/base");
    EXPECT_EQ(c->credential, kSecret);
    const auto status = archive_connection_status(dir.path());
    EXPECT_TRUE(status.configured);
    // The host is only the name, without scheme or path.
    EXPECT_EQ(status.host, "env.example");
    EXPECT_EQ(status.source, ConnectionSource::Environment);
  }
  {
    // Half a pair is named, not quietly mixed with the file.
    ScopedEnv url("VELMORA_ARCHIVE_URL", "https://env.example");
    ScopedEnv token("VELMORA_ARCHIVE_TOKEN", std::nullopt);
    const auto c = archive_connection(dir.path());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, ConnectionErrorKind::NotConfigured);
    EXPECT_EQ(c.error().text,
              "VELMORA_ARCHIVE_URL is set but VELMORA_ARCHIVE_TOKEN is not; set both to use the "
              "archive server.");
  }
}

TEST(ArchiveConnection, NothingConfiguredSaysHowToConfigureIt) {
  NoEnv env;
  TempDir dir("conn");
  const auto c = archive_connection(dir.path());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ConnectionErrorKind::NotConfigured);
  EXPECT_THAT(c.error().text, HasSubstr("VELMORA_ARCHIVE_URL and VELMORA_ARCHIVE_TOKEN"));
  // The message also names the connection file's full path in the given directory.
  EXPECT_THAT(c.error().text, HasSubstr((dir.path() / "archive_connection.json").string()));
  const auto status = archive_connection_status(dir.path());
  EXPECT_FALSE(status.configured);
  EXPECT_EQ(status.source, ConnectionSource::None);
  EXPECT_FALSE(status.host.has_value());
  // The status carries the same text the connection error gave.
  EXPECT_EQ(status.problem, c.error().text);
}

TEST(ArchiveConnection, APrivateFileOfThisUserIsRead) {
  NoEnv env;
  TempDir dir("conn");
  write_file(dir,
             std::string(R"({"base_url": "https://archive.example:8443/", "credential": ")") +
                 kSecret + "\"}",
             0600);
  const auto c = archive_connection(dir.path());
  ASSERT_TRUE(c.has_value()) << c.error().text;
  // The trailing slash is dropped but the port stays in the base, while host leaves the port out.
  EXPECT_EQ(c->base, "https://archive.example:8443");
  EXPECT_EQ(c->credential, kSecret);
  const auto status = archive_connection_status(dir.path());
  EXPECT_TRUE(status.configured);
  EXPECT_EQ(status.source, ConnectionSource::File);
  EXPECT_EQ(status.host, "archive.example");
}

TEST(ArchiveConnection, UnsafeOrBrokenFilesAreRefusedWithoutShowingTheCredential) {
  NoEnv env;
  const std::string good =
      std::string(R"({"base_url": "https://a.example", "credential": ")") + kSecret + "\"}";
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"readable by others", good, 0644, "other users may read or change it (mode 0644)"},
      {"writable by the group", good, 0620, "chmod 600"},
      {"unknown key",
       std::string(R"({"base_url": "https://a.example", "token": ")") + kSecret +
           "\", \"credential\": \"x\"}",
       0600, "unknown field `token`"},
      {"missing credential", R"({"base_url": "https://a.example"})", 0600,
       "missing field `credential`"},
      {"plain http",
       std::string(R"({"base_url": "http://a.example", "credential": ")") + kSecret + "\"}", 0600,
       "must be an https:// address"},
      {"not json", "base_url=https://a.example", 0600, "is not a JSON object"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir("conn");
    write_file(dir, k.text, k.mode);
    const auto c = archive_connection(dir.path());
    ASSERT_FALSE(c.has_value());
    // A refused address is told apart from a refused file or credential.
    EXPECT_EQ(c.error().kind, k.name == "plain http" ? ConnectionErrorKind::BadAddress
                                                     : ConnectionErrorKind::Unusable);
    EXPECT_EQ(c.error().source, ConnectionSource::File);
    EXPECT_THAT(c.error().text, HasSubstr(k.expected));
    // No error text may contain the credential, even when it sits under an unknown key.
    EXPECT_THAT(c.error().text, Not(HasSubstr(kSecret)));
    EXPECT_FALSE(archive_connection_status(dir.path()).configured);
  }
}

TEST(ArchiveConnection, AddressAndCredentialRules) {
  struct Case {
    std::string base;
    std::string credential;
    std::string expected;  // "" for accepted
  };
  // The scheme is matched without regard to case, and trailing slashes are trimmed. An address
  // with user info, a query or fragment, spaces or control characters is refused. An empty
  // credential, or one with CR or LF, is also refused.
  const std::vector<Case> cases = {
      {"https://a.example", "tok", ""},
      {"HTTPS://A.example//", "tok", ""},
      {"http://a.example", "tok", "must be an https:// address with a host"},
      {"https://", "tok", "must be an https:// address with a host"},
      {"ftp://a.example", "tok", "must be an https:// address with a host"},
      {"https://user:pw@a.example", "tok", "must not contain a user name or password"},
      {"https://a.example/?key=1", "tok", "must not contain '?' or '#'"},
      {"https://a.example/a b", "tok", "must not contain spaces or control characters"},
      {"https://a.example", "", "the archive credential is empty"},
      {"https://a.example", "tok\r\nX-Injected: 1", "must not contain control characters"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.base + " / " + k.credential);
    const auto c = make_archive_connection(k.base, k.credential);
    if (k.expected.empty()) {
      ASSERT_TRUE(c.has_value()) << c.error();
      // Every accepted base ends without a slash.
      EXPECT_EQ(c->base.back() == '/', false);
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_THAT(c.error(), HasSubstr(k.expected));
    }
  }
  EXPECT_EQ(trim_base_address("https://h//"), "https://h");
  // Every trailing slash is trimmed, so an address of only slashes becomes empty.
  EXPECT_EQ(trim_base_address("///"), "");
}

}  // namespace
}  // namespace velmora::download
