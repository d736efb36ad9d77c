#pragma once
// The servers the download tests start: the scripted HTTPS fault server (Python standard
// library, fault_server.py) and Debian's nginx serving a folder over TLS. Both listen on
// 127.0.0.1 only, use one self-signed certificate made per test process with the openssl CLI,
// live at most a few minutes and are ended by their process id when the test object goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/http_client.hpp"
#include "support/temp_dir.hpp"

namespace velmora::download::testing {

// Why a server did not start: a tool is not installed (the test is skipped), or it failed.
struct StartProblem {
  bool missing_tool = false;
  std::string text;
};

// The program's path in PATH (or /usr/sbin, /sbin), or none.
std::optional<std::filesystem::path> find_tool(std::string_view name);

struct TestPki {
  std::filesystem::path cert;  // self-signed, for 127.0.0.1 and localhost
  std::filesystem::path key;
};
// Made on first use; none (with the reason) when openssl is missing or fails. Also points
// VELMORA_ARCHIVE_CA_FILE at the certificate, so the process-wide catalogue client trusts it.
const TestPki* test_pki(StartProblem* problem = nullptr);

// Client settings that trust the test certificate, with a short inactivity limit.
HttpSettings test_settings(std::chrono::seconds inactivity = std::chrono::seconds{20});

// A child process ended by its id (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  bool running();  // reaps it when it has ended
  void stop();

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with stdout and stderr into `log`; an invalid child when it cannot start.
Child spawn(const std::vector<std::string>& argv, const std::filesystem::path& log);

struct LoggedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::optional<std::string> header(const std::string& name) const;
};

class FaultServer {
 public:
  // None, with the reason, when python3 or openssl is missing or the server fails.
  static std::unique_ptr<FaultServer> start(const nlohmann::json& routes, StartProblem* problem);
  ~FaultServer();

  std::string base() const;  // "https://127.0.0.1:PORT"
  std::string url(std::string_view path) const { return base() + std::string(path); }
  void set_routes(const nlohmann::json& routes);
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(std::string_view path) const;
  // A scratch folder of the server: files it serves, release files of stalls.
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Everything the server process printed.
  std::string output() const;

 private:
  FaultServer() = default;
  velmora::testing::TempDir dir_{"faultsrv"};
  Child child_;
  int port_ = 0;
};

class NginxServer {
 public:
  // None, with the reason, when nginx or openssl is missing or nginx does not come up. Every
  // request must carry "authorization: Bearer {token}", else nginx answers 401.
  static std::unique_ptr<NginxServer> start(const std::string& token, StartProblem* problem);
  ~NginxServer();

  std::string base() const;
  const std::filesystem::path& www() const { return www_; }
  std::string error_log() const;
  std::string access_log() const;

 private:
  NginxServer() = default;
  velmora::testing::TempDir dir_{"nginx"};
  std::filesystem::path www_;
  Child child_;
  int port_ = 0;
};

std::string read_text(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace velmora::download::testing

// Starts the fault server into `var`; skips the test when python3 or openssl is not installed
// (scripts/setup installs both), fails it when they are and the server does not come up.
#define VELMORA_START_FAULT_SERVER(var, routes)                                          \
  ::velmora::download::testing::StartProblem var##_problem;                              \
  auto var = ::velmora::download::testing::FaultServer::start((routes), &var##_problem); \
  if (!var && var##_problem.missing_tool) GTEST_SKIP() << var##_problem.text;            \
  if (!var) FAIL() << var##_problem.text

#define VELMORA_START_NGINX(var, token)                                                 \
  ::velmora::download::testing::StartProblem var##_problem;                             \
  auto var = ::velmora::download::testing::NginxServer::start((token), &var##_problem); \
  if (!var && var##_problem.missing_tool) GTEST_SKIP() << var##_problem.text;           \
  if (!var) FAIL() << var##_problem.text
