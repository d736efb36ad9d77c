// The bridge's connections as a whole: who gets in, how long a stranger may stay, a restart on
// the same port, and running out of file descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "host/bridge.hpp"
#include "tests/host/bridge_client.hpp"

namespace velmora::host {
namespace {

using namespace velmora::host::testing;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr Asset kAssets[] = {
    {"/ui/index.html", "text/html; charset=utf-8", "<!doctype html><title>main</title>"},
};

std::unique_ptr<Bridge> start_bridge(BridgeOptions options = {}) {
  options.assets = kAssets;
  auto started = Bridge::start(std::move(options));
  if (!started) ADD_FAILURE() << started.error();
  return started ? std::move(*started) : nullptr;
}

// Opens a page for a window and checks its greeting.
std::unique_ptr<Page> open_page(const Bridge& bridge, const std::string& label = "main") {
  auto p = std::make_unique<Page>();
  EXPECT_EQ(p->open(bridge.port(), "/" + bridge.token() + "/bridge?window=" + label,
                    {{"Origin", bridge.origin()}}),
            101u);
  EXPECT_EQ(p->read(), (json{{"kind", "hello"}, {"window", label}}));
  return p;
}

// A page's request as a browser sends it.
std::string page_request(const Bridge& bridge) {
  return "GET /" + bridge.token() +
         "/ui/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\n\r\n";
}

using Clock = std::chrono::steady_clock;

// Whether the peer closes the connection by `until` (end of stream or reset), reading and
// dropping whatever comes before.
bool closed_by_bridge(tcp::socket& socket, Clock::time_point until = Clock::now() + 5s) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char bytes[512];
    ssize_t n = ::recv(socket.native_handle(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

// The status of the next response on a connection, or 0 when none comes within a few seconds.
unsigned next_status(tcp::socket& socket, beast::flat_buffer& buffer) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (buffer.size() == 0 && ::poll(&p, 1, 5000) <= 0) return 0;
  http::response_parser<http::string_body> parser;
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  return ec ? 0 : parser.get().result_int();
}

// One request written as it is, on a fresh connection; the response's status.
unsigned raw_status(std::uint16_t port, const std::string& text) {
  net::io_context io;
  tcp::socket socket = connect_to(io, port);
  net::write(socket, net::buffer(text));
  beast::flat_buffer buffer;
  return next_status(socket, buffer);
}

TEST(BridgeConnections, MoreThanOneHostOrOriginHeaderIsRefused) {
  auto bridge = start_bridge();
  ASSERT_TRUE(bridge);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n";
  const std::string origin = "Origin: " + bridge->origin() + "\r\n";
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* why;
    std::string target;
    std::string headers;
    unsigned status;
  };
  const std::string page = "/" + bridge->token() + "/ui/index.html";
  const std::string socket = "/" + bridge->token() + "/bridge?window=main";
  std::vector<Case> cases = {
      {"one of each", page, host + origin, 200},
      {"the same Host twice", page, host + host, 403},
      {"a second, foreign Host", page, host + "Host: evil.example\r\n", 403},
      {"the same Origin twice", page, host + origin + origin, 403},
      {"a second, foreign Origin", page, host + origin + "Origin: http://evil.example\r\n", 403},
      {"page socket, one of each", socket, host + origin + upgrade, 101},
      {"page socket, a second Origin", socket,
       host + origin + "Origin: http://evil.example\r\n" + upgrade, 403},
      {"page socket, a second Host", socket, host + host + upgrade, 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw_status(bridge->port(), "GET " + c.target + " HTTP/1.1\r\n" + c.headers + "\r\n"),
              c.status)
        << c.why;
  }
}

TEST(BridgeConnections, AQuickRestartListensOnTheSamePortAgain) {
  auto first = start_bridge();
  ASSERT_TRUE(first);
  const std::uint16_t port = first->port();
  {
    // Connections the bridge closes first leave the port's old connections in TIME-WAIT.
    auto page = open_page(*first);
    net::io_context io;
    tcp::socket kept = connect_to(io, port);
    net::write(kept, net::buffer(page_request(*first)));
    beast::flat_buffer buffer;
    EXPECT_EQ(next_status(kept, buffer), 200u);
    first.reset();
    const beast::error_code ended = page->read_error();
    EXPECT_TRUE(ended && ended != beast::error::timeout) << ended.message();
    EXPECT_TRUE(closed_by_bridge(kept));
  }

  BridgeOptions options;
  options.port = port;
  auto second = start_bridge(options);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port(), port);
  open_page(*second);

  // Still one listener per port: a second bridge there fails, as does any other program's.
  options.assets = kAssets;
  EXPECT_FALSE(Bridge::start(options));
}

TEST(BridgeConnections, AFloodOfIdleConnectionsDoesNotKeepAPageOut) {
  BridgeOptions options;
  options.max_unauthenticated = 4;
  options.first_request_timeout = 60s;  // only the cap acts here
  auto bridge = start_bridge(options);
  ASSERT_TRUE(bridge);
  net::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(io, bridge->port()));

  // The page's connections come after the whole flood and still get in.
  EXPECT_EQ(get(bridge->port(), "/" + bridge->token() + "/ui/index.html").result(),
            http::status::ok);
  auto page = open_page(*bridge);
  EXPECT_EQ(page->call(1, "ping")["error"], "Command ping not found");

  // The oldest idle ones made room; at most the cap's worth may still be open.
  const auto until = Clock::now() + 5s;
  for (std::size_t i = 0; i + options.max_unauthenticated < idle.size(); ++i) {
    EXPECT_TRUE(closed_by_bridge(idle[i], until)) << "idle connection " << i;
  }
}

TEST(BridgeConnections, AConnectionWithoutACompleteRequestWithTheTokenIsClosedSoon) {
  BridgeOptions options;
  options.first_request_timeout = 300ms;
  auto bridge = start_bridge(options);
  ASSERT_TRUE(bridge);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n";
  net::io_context io;

  // Shown the token: a page and a kept-alive connection stay.
  auto page = open_page(*bridge);
  tcp::socket kept = connect_to(io, bridge->port());
  beast::flat_buffer kept_buffer;
  net::write(kept, net::buffer(page_request(*bridge)));
  EXPECT_EQ(next_status(kept, kept_buffer), 200u);

  struct Case {
    const char* why;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"nothing sent", ""},
      {"half a request line", "GET /" + bridge->token().substr(0, 10)},
      {"headers without their end",
       "GET /" + bridge->token() + "/ui/index.html HTTP/1.1\r\n" + host},
      {"a body that never completes", "POST /" + bridge->token() + "/ui/index.html HTTP/1.1\r\n" +
                                          host + "Content-Length: 10\r\n\r\nabc"},
  };
  std::vector<tcp::socket> strangers;
  for (const Case& c : cases) {
    strangers.push_back(connect_to(io, bridge->port()));
    if (!c.sent.empty()) net::write(strangers.back(), net::buffer(c.sent));
  }
  const auto until = Clock::now() + 5s;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(closed_by_bridge(strangers[i], until)) << cases[i].why;
  }

  // Well past the stranger's deadline, the connections that showed the token still work.
  std::this_thread::sleep_for(4 * options.first_request_timeout);
  net::write(kept, net::buffer(page_request(*bridge)));
  EXPECT_EQ(next_status(kept, kept_buffer), 200u);
  EXPECT_EQ(page->call(1, "ping")["error"], "Command ping not found");
}

// Lowers the soft limit on open files and fills every descriptor left; undoes it at the end.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(dir);
    }
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 1 + 16);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 4096; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      fillers_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool full() const { return full_; }
  void free_some(std::size_t count) {
    for (; count > 0 && !fillers_.empty(); --count) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool full_ = false;
};

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Waits until the bridge's thread sleeps in epoll_wait, its earlier work all done.
bool bridge_thread_idle() {
  for (int tries = 0; tries < 500; ++tries) {
    if (DIR* dir = ::opendir("/proc/self/task")) {
      bool idle = false;
      while (dirent* entry = ::readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm, stat, syscall;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != "bridge") continue;
        std::getline(std::ifstream(task + "/stat"), stat);
        std::getline(std::ifstream(task + "/syscall"), syscall);
        const std::size_t state = stat.rfind(')');  // the state follows the name in brackets
        const long number = std::atol(syscall.c_str());
        idle = state != std::string::npos && stat.compare(state, 3, ") S") == 0 &&
               (number == SYS_epoll_pwait
#ifdef SYS_epoll_wait
                || number == SYS_epoll_wait
#endif
               );
      }
      ::closedir(dir);
      if (idle) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BridgeConnections, OutOfDescriptorsTheBridgeWaitsInsteadOfSpinning) {
  auto bridge = start_bridge();
  ASSERT_TRUE(bridge);
  net::io_context io;
  tcp::socket waiting(io);
  waiting.open(tcp::v4());  // its descriptor before they run out
  beast::flat_buffer buffer;
  // Whatever the bridge still had to do must be done before the descriptors run out: the
  // sanitizers' type check opens a pipe on a cache miss, and reports a false fault when it
  // cannot.
  ASSERT_TRUE(bridge_thread_idle());
  {
    DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.full());
    waiting.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), bridge->port()));
    net::write(waiting, net::buffer(page_request(*bridge)));

    // The bridge cannot take the connection now. Retrying at once would burn a whole core; this
    // process has nothing else to do meanwhile, so its CPU time is the bridge's.
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(process_cpu_seconds() - before, 0.25);

    // Descriptors free again (more than the one the bridge needs, for that pipe), and the
    // waiting request is served.
    used_up.free_some(8);
    EXPECT_EQ(next_status(waiting, buffer), 200u);
  }
  EXPECT_EQ(open_page(*bridge)->call(1, "ping")["error"], "Command ping not found");
}

}  // namespace
}  // namespace velmora::host
