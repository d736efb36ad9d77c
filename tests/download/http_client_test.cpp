/*
 * Tests HttpClient against a local fault-injecting HTTPS server started anew in each test. The
 * tests cover certificate checking with the test CA, a 3xx answer handed back as is, bodies passed
 * on unchanged, how a body's end is reported (Complete, Stopped, Failed or Cancelled), the
 * inactivity timeout, the cancel flag, header sending, and trace lines that leave out secrets. The
 * small helpers below build clients and requests and poll a condition across threads. A last
 * table-driven test checks the free URL helpers redact_url, url_host and is_https_url.
 */
#include "download/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using nlohmann::json;

// Builds a client from the given settings; a creation failure is reported through the test failure
// message with the client's own error text.
HttpClient client_with(const HttpSettings& s) {
  auto c = HttpClient::create(s);
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

// Only the URL is set; headers, cancel flag and other fields keep their defaults.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Turns body bytes into a string so comparisons against text print readably.
std::string text_of(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Waits until `done` holds, checking every 20 ms, for at most a minute.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A false result only means time ran out; callers decide what to do next.
  return false;
}

TEST(HttpClient, VerifiesTheServerCertificateAndSpeaksOnlyHttps) {
  VELMORA_START_FAULT_SERVER(server, routes({{"/a", {json{{"text", "hello"}}}}}));
  // The test CA makes the answer readable ...
  const auto ok = client_with(test_settings()).fetch(get(server->url("/a")), 100);
  // ASSERT rather than EXPECT, so the dereferences below never run on an error.
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->exchange.head.status, 200);
  EXPECT_EQ(text_of(ok->body), "hello");
  // ... and without it the same server is refused: verification cannot be switched off.
  HttpSettings plain;
  // Unlike test_settings(), these settings name no CA file, so the test server's certificate
  // cannot be verified.
  plain.inactivity_timeout = 20s;
  const auto refused = client_with(plain).fetch(get(server->url("/a")), 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("certificate"));
  // Plain http is not spoken at all, not even to the same port.
  const auto http =
      client_with(test_settings())
          .fetch(get("http://127.0.0.1:" + server->base().substr(server->base().rfind(':') + 1) +
                     "/a"),
                 100);
  ASSERT_FALSE(http.has_value());
  // One request means only the first, verified fetch reached the handler; neither the refused TLS
  // attempt nor the http attempt got that far.
  EXPECT_EQ(server->requests_to("/a").size(), 1u);
}

TEST(HttpClient, NeverFollowsARedirect) {
  VELMORA_START_FAULT_SERVER(server, routes({{"/from",
                                              {json{{"status", 302},
                                                    {"headers", header_list({{"Location", "/to"}})},
                                                    {"text", "moved"}}}},
                                             {"/to", {json{{"text", "secret target"}}}}}));
  HttpRequest r = get(server->url("/from"));
  // A credential is attached so that a followed redirect would carry it to /to.
  r.headers.add("authorization", bearer_header_value("tok-redirect"));
  const auto got = client_with(test_settings()).fetch(r, 100);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->exchange.head.status, 302);
  // The 302 comes back as the answer itself, and /to is never asked for.
  EXPECT_TRUE(server->requests_to("/to").empty());
}

TEST(HttpClient, HandsOverBodiesAsSentWithoutDecompressing) {
  // A gzip header on bytes that are not gzip at all: a decoding client would fail or alter them.
  VELMORA_START_FAULT_SERVER(
      server, routes({{"/z",
                       {json{{"hex", "1f8b0800ffff00010203"},
                             {"headers", header_list({{"Content-Encoding", "gzip"}})}}}}}));
  // The cap of 100 is well above the 10-byte body, so the cap plays no part here.
  const auto got = client_with(test_settings()).fetch(get(server->url("/z")), 100);
  ASSERT_TRUE(got.has_value()) << got.error();
  // Complete shows the client read the body to its end, not that it decoded it.
  EXPECT_EQ(got->exchange.end, BodyEnd::Complete);
  EXPECT_EQ(got->body, (std::vector<std::uint8_t>{0x1f, 0x8b, 0x08, 0x00, 0xff, 0xff, 0x00, 0x01,
                                                  0x02, 0x03}));
}

TEST(HttpClient, ReportsHowABodyEnded) {
  const std::string body(100'000, 'x');
  VELMORA_START_FAULT_SERVER(server,
                             routes({{"/short", {json{{"text", body}, {"cut_at", 1000}}}},
                                     {"/reset", {json{{"text", body}, {"reset_at", 1000}}}},
                                     {"/long", {json{{"text", body}}}},
                                     {"/chunked", {json{{"text", body}, {"chunked", true}}}}}));
  const HttpClient c = client_with(test_settings());
  struct Case {
    std::string path;
    std::size_t cap;
    BodyEnd end;
    std::size_t kept;  // at most this much (a reset may overtake bytes still in flight)
    bool overflow;
  };
  // /short and /reset break the connection at 1000 bytes (Failed); /long hits the 5000 cap and
  // sets overflow (Stopped); /chunked delivers all 100'000 bytes (Complete).
  const std::vector<Case> cases = {
      {"/short", 200'000, BodyEnd::Failed, 1000, false},
      {"/reset", 200'000, BodyEnd::Failed, 1000, false},
      {"/long", 5000, BodyEnd::Stopped, 5000, true},  // the cap ends the read
      {"/chunked", 200'000, BodyEnd::Complete, 100'000, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const auto got = c.fetch(get(server->url(k.path)), k.cap);
    // When the reset comes before the head there is no exchange, so fetch itself returns an error.
    if (k.path == "/reset" && !got.has_value()) {
      // On a busy machine the reset can overtake even the head: then there was no answer.
      EXPECT_THAT(got.error(), HasSubstr("reset"));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // The exchange's error text is printed when the end kind does not match.
    EXPECT_EQ(got->exchange.end, k.end) << got->exchange.error;
    if (k.path == "/reset") {
      EXPECT_LE(got->body.size(), k.kept);
    } else {
      EXPECT_EQ(got->body.size(), k.kept);
    }
    EXPECT_EQ(got->overflow, k.overflow);
  }
}

TEST(HttpClient, AnInactiveServerTimesOutInsteadOfHangingWhileALongTransferDoesNot) {
  const std::string body(200'000, 'y');
  VELMORA_START_FAULT_SERVER(
      server,
      routes({{"/stall", {json{{"text", body}, {"stall_at", 1000}, {"stall_seconds", 60}}}},
              {"/slow-head", {json{{"text", "late"}, {"stall_at", 0}, {"stall_seconds", 60}}}}}));
  // A one-second inactivity limit against 60-second stalls makes the timeout, not the server, end
  // each read.
  const HttpClient c = client_with(test_settings(1s));
  const auto stalled = c.fetch(get(server->url("/stall")), 300'000);
  // A value is still returned because the head arrived; the failure is recorded in exchange.end
  // and the 1000 bytes before the stall are kept.
  ASSERT_TRUE(stalled.has_value()) << stalled.error();
  EXPECT_EQ(stalled->exchange.end, BodyEnd::Failed);
  EXPECT_EQ(stalled->body.size(), 1000u);
  // A server that sends its head but then nothing is the same inactivity.
  const auto late = c.fetch(get(server->url("/slow-head")), 100);
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_EQ(late->exchange.end, BodyEnd::Failed);
}

TEST(HttpClient, TheCancelFlagEndsARequestWhileTheServerStalls) {
  const std::string body(200'000, 'c');
  VELMORA_START_FAULT_SERVER(
      server,
      routes({{"/stall", {json{{"text", body}, {"stall_at", 5000}, {"stall_seconds", 300}}}}}));
  // The 300 s inactivity limit matches the stall, so only the cancel flag can end this request
  // within the test.
  const HttpClient c = client_with(test_settings(300s));
  std::atomic<bool> cancel{false};
  std::atomic<std::size_t> received{0};
  HttpRequest r = get(server->url("/stall"));
  r.cancel = &cancel;
  ResponseReader reader;
  // The reader streams each piece to this callback; returning true asks for more, and the atomic
  // count is read from the raiser thread.
  reader.body = [&](std::span<const std::uint8_t> piece) {
    received += piece.size();
    return true;
  };
  // Raises the flag once the first 5000 bytes, everything before the stall, have come in.
  std::thread raiser([&] {
    eventually([&] { return received.load() >= 5000; });
    cancel.store(true);
  });
  // send passes the body to the reader instead of collecting it and returns only the exchange.
  const auto got = c.send(r, reader);
  raiser.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->end, BodyEnd::Cancelled);
  // Exactly 5000 because the server sends nothing more until the stall ends, well after the
  // cancel.
  EXPECT_EQ(received.load(), 5000u);
}

TEST(HttpClient, SendsHeadersAndTracesAddressesWithoutSecrets) {
  VELMORA_START_FAULT_SERVER(server, routes({{"/p", {json{{"text", "ok"}}}}}));
  std::vector<std::string> trace;
  HttpSettings s = test_settings();
  s.trace = [&](std::string_view line) { trace.emplace_back(line); };
  const HttpClient c = client_with(s);
  // The query carries a secret that must not reach the trace.
  HttpRequest r = get(server->url("/p?key=query-secret"));
  r.headers.add("authorization", bearer_header_value("tok-12345"));
  r.headers.add("range", "bytes=0-1");
  ASSERT_TRUE(c.fetch(r, 100).has_value());
  const auto logged = server->requests_to("/p");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("authorization"), "Bearer tok-12345");
  EXPECT_EQ(logged[0].header("range"), "bytes=0-1");
  EXPECT_FALSE(logged[0].header("accept-encoding").has_value());  // nothing compressed asked for
  // One trace line per exchange.
  ASSERT_EQ(trace.size(), 1u);
  // The line holds the method, the URL with its query removed and the status, and no header
  // values.
  EXPECT_EQ(trace[0], "GET " + server->url("/p") + " -> 200");
  EXPECT_THAT(trace[0], Not(HasSubstr("tok-12345")));
  EXPECT_THAT(trace[0], Not(HasSubstr("query-secret")));
}

TEST(HttpClient, RefusesHeaderValuesThatWouldInjectLines) {
  const HttpClient c = client_with(test_settings());
  // Port 1 on loopback; the expected error names the header, not the address.
  HttpRequest r = get("https://127.0.0.1:1/x");
  r.headers.add("authorization", bearer_header_value("tok\r\nX-Injected: 1"));
  const auto got = c.fetch(r, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "a request header holds a line break");
}

TEST(HttpClient, AnUnreadableCaFileIsAClearErrorAtConstruction) {
  HttpSettings s;
  // The path does not exist, so create itself fails rather than a later fetch.
  s.ca_file = "/nonexistent/ca.pem";
  const auto c = HttpClient::create(s);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error(), HasSubstr("cannot build the HTTP client: cannot read the CA file"));
}

TEST(HttpUrls, RedactionHostAndScheme) {
  struct Case {
    std::string url;
    std::string redacted;
    std::optional<std::string> host;
    bool https;
  };
  // Userinfo, query and fragment are removed while the port stays; an upper-case scheme still
  // counts as https; brackets are removed from an IPv6 host; a URL with no host gives no host and
  // is not https; text that is not a URL only loses its query.
  const std::vector<Case> cases = {
      {"https://user:pw@example.com:8443/a/b?token=x#frag", "https://example.com:8443/a/b",
       "example.com", true},
      {"HTTPS://archive.example/manifest.json", "HTTPS://archive.example/manifest.json",
       "archive.example", true},
      {"https://[::1]:9/x", "https://[::1]:9/x", "::1", true},
      {"http://example.com/?q=1", "http://example.com/", "example.com", false},
      {"https://", "https://", std::nullopt, false},
      {"not a url?secret=1", "not a url", std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(redact_url(k.url), k.redacted);
    EXPECT_EQ(url_host(k.url), k.host);
    EXPECT_EQ(is_https_url(k.url), k.https);
  }
}

}  // namespace
}  // namespace velmora::download
