/*
 * Starts and drives local HTTPS servers for the download tests. One self-signed certificate, made
 * once with openssl, is shared by a Python fault server and an nginx server, and its path is
 * exported so the client can check it. Child processes come from posix_spawn with output sent to a
 * log, and Child stops them with SIGTERM, then SIGKILL. The fault server reads a routes file that
 * the test rewrites between runs and logs each request as one JSON line, which requests() parses
 * back; nginx gets a generated config on a port chosen just before its start.
 */
#include "servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

// Declared by hand for posix_spawn below, so each child gets this process's environment, including
// the VELMORA_ARCHIVE_CA_FILE that test_pki sets.
extern char** environ;

namespace velmora::download::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Servers end by themselves after this long, whatever happens to the test.
constexpr int kServerLifetimeSeconds = 600;
// Generous: a loaded two-core machine starts Python slowly.
constexpr auto kStartWait = 60s;

// Binds port 0 on loopback and reads back the port the kernel gave; the socket is closed before
// returning, so another process may take the port before the server binds it. Returns 0 on any
// failure.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// True only if a TCP connect to the loopback port succeeds, that is, something is listening.
bool port_open(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Runs a command and waits for it; waitpid is retried on EINTR. Returns the exit status, or -1
// when the spawn failed or the child did not exit normally.
int run_to_end(const std::vector<std::string>& argv, const fs::path& log) {
  Child c = spawn(argv, log);
  if (c.pid() < 0) return -1;
  int status = 0;
  while (::waitpid(c.pid(), &status, 0) < 0 && errno == EINTR) {
  }
  c = Child();  // reaped already
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the certificate folder, the paths, whether generation worked, and the reason when it did
// not.
struct PkiHolder {
  velmora::testing::TempDir dir{"pki"};
  TestPki pki;
  bool ok = false;
  StartProblem problem;
};

}  // namespace

// Searches PATH with /usr/sbin, /sbin and /usr/bin appended, skipping empty entries, and returns
// the first executable match, so nginx in /usr/sbin is found even when PATH leaves it out.
std::optional<fs::path> find_tool(std::string_view name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / std::string(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

const TestPki* test_pki(StartProblem* problem) {
  // A static object, so its folder goes when the test program ends.
  static PkiHolder pki_holder;
  // The initializer runs once per process, so a failure is cached too and every later call reports
  // the same problem.
  static PkiHolder* holder = [] {
    PkiHolder* h = &pki_holder;
    const auto openssl = find_tool("openssl");
    if (!openssl) {
      h->problem = {true, "openssl is not installed (scripts/setup installs it)"};
      return h;
    }
    h->pki.cert = h->dir.path() / "cert.pem";
    h->pki.key = h->dir.path() / "key.pem";
    const int rc =
        run_to_end({openssl->string(), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", h->pki.key.string(),
                    "-out", h->pki.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                   h->dir.path() / "openssl.log");
    if (rc != 0) {
      h->problem = {false, "openssl could not make a test certificate: " +
                               read_text(h->dir.path() / "openssl.log")};
      return h;
    }
    ::setenv("VELMORA_ARCHIVE_CA_FILE", h->pki.cert.c_str(), 1);
    h->ok = true;
    return h;
  }();
  // `problem` may be null here; the caller then just gets nullptr.
  if (!holder->ok) {
    if (problem != nullptr) *problem = holder->problem;
    return nullptr;
  }
  return &holder->pki;
}

// Client settings that trust the test certificate when there is one, with a 20 s connect timeout
// and the given inactivity timeout.
HttpSettings test_settings(std::chrono::seconds inactivity) {
  HttpSettings s;
  if (const TestPki* pki = test_pki()) s.ca_file = pki->cert;
  s.connect_timeout = 20s;
  s.inactivity_timeout = inactivity;
  return s;
}

// Stops the process this Child already holds before taking the other's pid; the source is left at
// -1 so it no longer refers to that process.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Non-blocking check: an exited child is reaped and forgotten; a waitpid error also reports false
// but keeps the pid.
bool Child::running() {
  if (pid_ < 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

// Sends SIGTERM and polls 250 times at 20 ms (5 s); if the child is still there it gets SIGKILL
// and a blocking wait.
void Child::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// stdin reads /dev/null, stdout appends to `log` (created 0600) and stderr joins stdout.
// posix_spawn does no PATH search, so argv[0] must be a path, as find_tool returns. A failed spawn
// gives a Child with pid -1.
Child spawn(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return Child(rc == 0 ? pid : -1);
}

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<FaultServer> FaultServer::start(const nlohmann::json& routes,
                                                StartProblem* problem) {
  // `problem` is written without a null check, so callers must pass one.
  const auto python = find_tool("python3");
  if (!python) {
    *problem = {true, "python3 is not installed (scripts/setup installs it)"};
    return nullptr;
  }
  const TestPki* pki = test_pki(problem);
  if (pki == nullptr) return nullptr;
  std::unique_ptr<FaultServer> s(new FaultServer());
  // The routes file exists before the server starts, so its first read finds a table.
  s->set_routes(routes);
  const fs::path port_file = s->dir() / "port";
  s->child_ = spawn({python->string(), VELMORA_FAULT_SERVER, "--cert", pki->cert.string(), "--key",
                     pki->key.string(), "--routes", (s->dir() / "routes.json").string(), "--log",
                     (s->dir() / "requests.log").string(), "--port-file", port_file.string(),
                     "--lifetime", std::to_string(kServerLifetimeSeconds)},
                    s->dir() / "server.out");
  // Waits up to 60 s for the port file to hold a positive number, giving up early if the child has
  // exited; returning nullptr destroys `s`, which stops the child.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(port_file)) {
      s->port_ = std::atoi(read_text(port_file).c_str());
      if (s->port_ > 0) return s;
    }
    if (!s->child_.running()) break;
    std::this_thread::sleep_for(20ms);
  }
  *problem = {false, "the fault server did not start: " + s->output()};
  return nullptr;
}

FaultServer::~FaultServer() {
  child_.stop();
}

std::string FaultServer::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void FaultServer::set_routes(const nlohmann::json& routes) {
  // Written whole and renamed, so the server never reads half a table.
  const fs::path tmp = dir() / "routes.json.tmp";
  // The server reads the table under a top-level "routes" key.
  std::ofstream(tmp, std::ios::trunc) << nlohmann::json{{"routes", routes}}.dump();
  fs::rename(tmp, dir() / "routes.json");
}

// Reads the whole log on each call; blank lines and lines that do not parse as JSON are skipped.
std::vector<LoggedRequest> FaultServer::requests() const {
  std::vector<LoggedRequest> out;
  std::stringstream ss(read_text(dir() / "requests.log"));
  std::string line;
  while (std::getline(ss, line)) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    LoggedRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    for (const auto& [k, v] : j["headers"].items()) r.headers[k] = v.get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps only requests whose path matches exactly.
std::vector<LoggedRequest> FaultServer::requests_to(std::string_view path) const {
  std::vector<LoggedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::string FaultServer::output() const {
  return read_text(dir() / "server.out");
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<NginxServer> NginxServer::start(const std::string& token, StartProblem* problem) {
  // Like the fault server, a missing tool sets the first field of the problem to true, and
  // `problem` must not be null.
  const auto nginx = find_tool("nginx");
  if (!nginx) {
    *problem = {true, "nginx is not installed (scripts/setup installs it)"};
    return nullptr;
  }
  const TestPki* pki = test_pki(problem);
  if (pki == nullptr) return nullptr;
  std::unique_ptr<NginxServer> s(new NginxServer());
  const fs::path prefix = s->dir_.path();
  s->www_ = prefix / "www";
  fs::create_directories(s->www_);
  fs::create_directories(prefix / "tmp");
  fs::create_directories(prefix / "logs");
  // Up to 5 attempts, each with a fresh port and a rewritten config, because the port from
  // free_port can be taken before nginx binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = free_port();
    const std::string p = prefix.string();
    std::ofstream(prefix / "nginx.conf", std::ios::trunc)
        << "daemon off;\n"
        << "master_process off;\n"
        << "worker_processes 1;\n"
        << "pid " << p << "/nginx.pid;\n"
        << "error_log " << p << "/logs/error.log info;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  access_log " << p << "/logs/access.log;\n"
        << "  client_body_temp_path " << p << "/tmp/body;\n"
        << "  proxy_temp_path " << p << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
        << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << p << "/tmp/scgi;\n"
        << "  default_type application/octet-stream;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << s->port_ << " ssl;\n"
        << "    ssl_certificate " << pki->cert.string() << ";\n"
        << "    ssl_certificate_key " << pki->key.string() << ";\n"
        << "    root " << s->www_.string() << ";\n"
        << "    location / {\n"
        << "      if ($http_authorization != \"Bearer " << token << "\") { return 401; }\n"
        << "    }\n"
        << "  }\n"
        << "}\n";
    // nginx has no lifetime of its own: `timeout` ends it should the test never get to.
    std::vector<std::string> argv;
    // Without the timeout tool nginx runs with no lifetime limit of its own.
    if (const auto timeout = find_tool("timeout")) {
      argv = {timeout->string(), "--kill-after=10", std::to_string(kServerLifetimeSeconds)};
    }
    for (const std::string& a : {nginx->string(), std::string("-p"), p, std::string("-c"),
                                 (prefix / "nginx.conf").string(), std::string("-e"),
                                 (prefix / "logs" / "startup.log").string()}) {
      argv.push_back(a);
    }
    s->child_ = spawn(argv, prefix / "logs" / "nginx.out");
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // A listening port means success; a child that exits ends the wait at once.
    while (std::chrono::steady_clock::now() < deadline && s->child_.running()) {
      if (port_open(s->port_)) return s;
      std::this_thread::sleep_for(20ms);
    }
    if (s->child_.running()) break;  // up but not listening: no point in another port
    // It ended: most likely another process took the port first; try another one.
  }
  *problem = {false, "nginx did not start: " + read_text(prefix / "logs" / "nginx.out") +
                         read_text(prefix / "logs" / "error.log") +
                         read_text(prefix / "logs" / "startup.log")};
  return nullptr;
}

NginxServer::~NginxServer() {
  child_.stop();
}

std::string NginxServer::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string NginxServer::error_log() const {
  return read_text(dir_.path() / "logs" / "error.log");
}

std::string NginxServer::access_log() const {
  return read_text(dir_.path() / "logs" / "access.log");
}

}  // namespace velmora::download::testing
