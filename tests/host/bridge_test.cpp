/*
 * Tests the bridge, a local HTTP and WebSocket server, by reaching it the way a page does. The
 * fixture starts one bridge per test with a fixed asset table and, if the test asks, a command
 * handler, a task poster and limits on queued bytes and calls in flight. Plain GET and HEAD
 * requests go under the bridge's token prefix. WebSocket pages connect to the bridge endpoint with
 * a window label and the bridge's origin, and are greeted with a hello frame. The ok, failed and
 * event helpers build the frames the bridge should send for call answers, call failures and
 * events.
 */
#include "host/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/headless_host.hpp"
#include "tests/host/bridge_client.hpp"

namespace velmora::host {
namespace {

using namespace velmora::host::testing;
using nlohmann::json;

// Assets served by every bridge in these tests; the empty stylesheet shows that a zero-length body
// is still served with status 200.
constexpr Asset kAssets[] = {
    {"/ui/index.html", "text/html; charset=utf-8", "<!doctype html><title>main</title>"},
    {"/assets/app-1.js", "text/javascript; charset=utf-8", "console.log(1)"},
    {"/assets/empty.css", "text/css; charset=utf-8", ""},
};

class BridgeServer : public ::testing::Test {
 protected:
  // Defaults: no handler, no poster, 64 << 20 = 67108864 queued bytes and 256 calls in flight per
  // page; tests override only the values they need.
  void start(CommandHandler handler = {}, TaskPoster poster = {},
             std::size_t max_queued = 64u << 20, std::size_t max_calls = 256) {
    BridgeOptions options;
    options.assets = kAssets;
    options.on_command = std::move(handler);
    options.run_commands_on = std::move(poster);
    options.max_queued_bytes = max_queued;
    options.max_calls_in_flight = max_calls;
    // The result converts to bool, carries error() on failure and dereferences to the owning
    // pointer kept in bridge_.
    auto started = Bridge::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    bridge_ = std::move(*started);
  }

  // Every served path sits under "/<token>": "/ui/index.html" becomes "/" plus the 64 hex digits
  // plus "/ui/index.html".
  std::string at(const std::string& path) const { return "/" + bridge_->token() + path; }

  // Opens a page for a window and checks its greeting.
  std::unique_ptr<Page> page(const std::string& label) {
    auto p = std::make_unique<Page>();
    // 101 means the WebSocket upgrade was accepted, and the page's first frame must be the hello
    // naming its window label.
    EXPECT_EQ(
        p->open(bridge_->port(), at("/bridge?window=" + label), {{"Origin", bridge_->origin()}}),
        101u);
    EXPECT_EQ(p->read(), (json{{"kind", "hello"}, {"window", label}}));
    return p;
  }

  std::unique_ptr<Bridge> bridge_;
};

// Expected frame for a call answered with a value, keyed by the call id the page chose.
json ok(std::uint64_t id, json value) {
  return {{"kind", "answer"}, {"id", id}, {"ok", true}, {"value", std::move(value)}};
}
// Expected frame for a call that failed, carrying the error text instead of a value.
json failed(std::uint64_t id, const std::string& text) {
  return {{"kind", "answer"}, {"id", id}, {"ok", false}, {"error", text}};
}
// Expected frame for an emitted event, as delivered to a listening page.
json event(const std::string& name, json payload) {
  return {{"kind", "event"}, {"event", name}, {"payload", std::move(payload)}};
}

TEST_F(BridgeServer, ServesTableEntriesWithThePolicyAndTheirType) {
  start();
  // The token is 64 lowercase hex characters; uppercase or other characters would fail the
  // find_first_not_of check.
  EXPECT_EQ(bridge_->token().size(), 64u);
  EXPECT_EQ(bridge_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string csp =
      std::string(kContentSecurityPolicy) + " ws://127.0.0.1:" + std::to_string(bridge_->port());
  EXPECT_EQ(bridge_->content_security_policy(), csp);
  // page_url adds the leading slash the relative asset path lacks, and appends the window label as
  // the query.
  EXPECT_EQ(bridge_->page_url("main", "ui/index.html"),
            bridge_->origin() + at("/ui/index.html?window=main"));

  auto page = get(bridge_->port(), at("/ui/index.html"));
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(page["Content-Security-Policy"], csp);
  EXPECT_EQ(page["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(page.body(), "<!doctype html><title>main</title>");

  // The page's own query and a same-origin module request are fine.
  auto script =
      get(bridge_->port(), at("/assets/app-1.js?window=main"), {{"Origin", bridge_->origin()}});
  EXPECT_EQ(script.result(), http::status::ok);
  EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body(), "console.log(1)");

  auto empty = get(bridge_->port(), at("/assets/empty.css"));
  EXPECT_EQ(empty.result(), http::status::ok);
  EXPECT_EQ(empty.body(), "");

  // HEAD carries the length GET would send: "<!doctype html>" (15) + "<title>" (7) + "main" (4) +
  // "</title>" (8) = 34 bytes.
  auto head = request(bridge_->port(), http::verb::head, at("/ui/index.html"));
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], "34");
  EXPECT_EQ(head["Content-Security-Policy"], csp);
}

TEST_F(BridgeServer, AnythingNotInTheTableIsNotFound) {
  start();
  // Lookups match the table exactly: case, trailing or doubled slashes, percent-encoding, dot
  // segments, added suffixes and the socket path under GET all miss, even with a valid token.
  for (std::string path :
       {"/ui/missing.html", "/UI/index.html", "/ui/index.html/", "/", "/ui//index.html",
        "/ui/%69ndex.html", "/ui/../ui/index.html", "/assets/app-1.js.map", "/bridge"}) {
    auto response = get(bridge_->port(), at(path));
    EXPECT_EQ(response.result(), http::status::not_found) << path;
    // A not-found answer still carries the policy, unlike the forbidden answers below.
    EXPECT_EQ(response["Content-Security-Policy"], bridge_->content_security_policy()) << path;
  }
  // A path in the table but the wrong method gets 405, not 404.
  auto post = request(bridge_->port(), http::verb::post, at("/ui/index.html"));
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
}

TEST_F(BridgeServer, RequestsWithoutTheTokenOrFromElsewhereGetNothing) {
  start();
  std::string token = bridge_->token();
  std::string wrong = token;
  // Changes exactly one character, keeping the length and hex form, so only the value comparison
  // can reject it.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  std::string port = std::to_string(bridge_->port());
  struct Case {
    const char* why;
    std::string target;
    Headers headers;
  };
  std::vector<Case> cases = {
      {"no token", "/ui/index.html", {}},
      {"wrong token", "/" + wrong + "/ui/index.html", {}},
      {"token as a prefix only", "/" + token + "0/ui/index.html", {}},
      {"token with nothing after", "/" + token, {}},
      {"token in the query", "/ui/index.html?token=" + token, {}},
      {"foreign origin", "/" + token + "/ui/index.html", {{"Origin", "http://evil.example"}}},
      {"other local origin", "/" + token + "/ui/index.html", {{"Origin", "http://127.0.0.1:1"}}},
      {"null origin", "/" + token + "/ui/index.html", {{"Origin", "null"}}},
      {"name instead of address", "/" + token + "/ui/index.html", {{"Host", "localhost:" + port}}},
      {"rebound name", "/" + token + "/ui/index.html", {{"Host", "evil.example:" + port}}},
      {"no host", "/" + token + "/ui/index.html", {{"Host", ""}}},
  };
  // Forbidden answers carry no body and no policy header, so they reveal nothing about the table.
  for (const Case& c : cases) {
    auto response = get(bridge_->port(), c.target, c.headers);
    EXPECT_EQ(response.result(), http::status::forbidden) << c.why;
    EXPECT_EQ(response.body(), "") << c.why;
    EXPECT_EQ(response["Content-Security-Policy"], "") << c.why;
  }

  // The socket endpoint refuses with 403 for token or origin faults and 400 for a label that is
  // missing or holds an encoded space; none of them counts as a connection.
  Page no_token;
  EXPECT_EQ(no_token.open(bridge_->port(), "/bridge?window=main"), 403u);
  Page foreign;
  EXPECT_EQ(
      foreign.open(bridge_->port(), at("/bridge?window=main"), {{"Origin", "http://evil.example"}}),
      403u);
  Page bad_label;
  EXPECT_EQ(bad_label.open(bridge_->port(), at("/bridge?window=ma%20in")), 400u);
  Page no_label;
  EXPECT_EQ(no_label.open(bridge_->port(), at("/bridge")), 400u);
  EXPECT_EQ(bridge_->connection_count(), 0u);

  // A second bridge draws its own token; the first one's is no key to it.
  BridgeOptions options;
  options.assets = kAssets;
  auto other = Bridge::start(std::move(options));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->token(), token);
  EXPECT_EQ(get((*other)->port(), "/" + token + "/ui/index.html").result(),
            http::status::forbidden);
}

// The handler returns whether it took the call; the cases cover every way of answering, not
// answering, answering twice and declining.
TEST_F(BridgeServer, EveryCallIsAnsweredExactlyOnce) {
  std::promise<Reply> parked;
  std::vector<bool> second_answer_counted;
  std::vector<std::string> labels;
  start([&](Invocation& call) {
    labels.push_back(call.label);
    const json* args = std::get_if<json>(&call.payload);
    // The comma operator discards resolve's result, so the lambda returns true.
    if (call.command == "echo") return call.reply.resolve(*args), true;
    if (call.command == "twice") {
      call.reply.resolve("first");
      // After the first answer, both resolve and reject return false and send nothing.
      second_answer_counted.push_back(call.reply.resolve("second"));
      second_answer_counted.push_back(call.reply.reject("third"));
      return true;
    }
    // \xff is not valid UTF-8; the bridge sends U+FFFD (EF BF BD) in its place.
    if (call.command == "fail") return call.reply.reject("disk full: /tmp/\xff"), true;
    // resolve_json takes already-serialized text, which reaches the page as the parsed value.
    if (call.command == "raw") return call.reply.resolve_json(R"({"b":[1,2]})"), true;
    // Returns true but keeps no copy of the reply and never answers, so the bridge sends the
    // "ended without an answer" failure for it.
    if (call.command == "drop") return true;
    // The exception's message becomes the failure text.
    if (call.command == "throws") throw std::runtime_error("exploded");
    // The promise keeps a copy of the reply, which stays usable after the handler returns.
    if (call.command == "later") return parked.set_value(call.reply), true;
    // The first answer wins: the page gets ok(9, 1) although the handler then declines.
    if (call.command == "declined_after_answer") return call.reply.resolve(1), false;
    // Declining gives "Command <name> not found", with the name kept verbatim, trailing space
    // included.
    return false;
  });
  auto main = page("main");
  EXPECT_EQ(main->call(1, "echo", {{"a", 1}}), ok(1, {{"a", 1}}));
  EXPECT_EQ(main->call(2, "twice"), ok(2, "first"));
  // Call 3's answer coming next proves no second frame was sent for call 2.
  EXPECT_EQ(main->call(3, "echo", nullptr), ok(3, nullptr)) << "no second answer for call 2";
  EXPECT_EQ(second_answer_counted, (std::vector<bool>{false, false}));
  EXPECT_EQ(main->call(4, "fail"), failed(4, "disk full: /tmp/\xef\xbf\xbd"));
  EXPECT_EQ(main->call(5, "raw"), ok(5, {{"b", {1, 2}}}));
  EXPECT_EQ(main->call(6, "drop"), failed(6, "command drop ended without an answer"));
  EXPECT_EQ(main->call(7, "throws"), failed(7, "exploded"));
  EXPECT_EQ(main->call(8, "get_bars "), failed(8, "Command get_bars  not found"));
  EXPECT_EQ(main->call(9, "declined_after_answer"), ok(9, 1));

  // An answer from another thread, after the handler has returned.
  main->send({{"kind", "invoke"}, {"id", 10}, {"cmd", "later"}});
  Reply reply = parked.get_future().get();
  // The answer may come from any thread; the lambda captures its own copy of the reply.
  std::thread([reply] { reply.resolve("from a task"); }).join();
  EXPECT_EQ(main->read(), ok(10, "from a task"));
  EXPECT_TRUE(reply.answered());
  EXPECT_EQ(labels.front(), "main");
}

// The host loop runs on its own thread and the poster hands each command to it, so the handler
// runs there, one command at a time.
TEST_F(BridgeServer, CommandsRunOnTheHostMainLoopInArrivalOrder) {
  HeadlessHost host;
  std::thread loop([&] { host.run({}); });
  std::vector<bool> on_main;
  start(
      [&](Invocation& call) {
        on_main.push_back(host.is_main_thread());
        call.reply.resolve(call.command);
        return true;
      },
      [&](std::function<void()> task) { return host.post(std::move(task)); });
  auto main = page("main");
  for (std::uint64_t id = 1; id <= 5; ++id) {
    main->send({{"kind", "invoke"}, {"id", id}, {"cmd", "c" + std::to_string(id)}});
  }
  // Answers come back in the order sent, c1 to c5.
  for (std::uint64_t id = 1; id <= 5; ++id) {
    EXPECT_EQ(main->read(), ok(id, "c" + std::to_string(id)));
  }
  EXPECT_EQ(on_main, std::vector<bool>(5, true));

  // Once the loop has exited, a new call is answered with the shutdown failure instead of running.
  host.exit(0);
  loop.join();
  EXPECT_EQ(main->call(6, "c6"), failed(6, "the host is shutting down"));
}

// Binary frames give the handler the bytes after the header as a byte vector; text frames give it
// JSON.
TEST_F(BridgeServer, BinaryPayloadReachesTheHandlerAsBytes) {
  start([](Invocation& call) {
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
      call.reply.resolve(json{{"bytes", bytes->size()}, {"first", (*bytes)[0]}});
    } else {
      call.reply.resolve("json");
    }
    return true;
  });
  auto main = page("main");
  std::string header = R"({"kind":"invoke","id":3,"cmd":"upload"})";
  // The header is shorter than 256 bytes, so only the last of the four big-endian length bytes is
  // non-zero.
  std::string frame{0, 0, 0, static_cast<char>(header.size())};
  frame += header;
  // The length argument keeps the embedded zero byte, so the payload is 3 bytes and its first byte
  // is 7.
  frame += std::string("\x07\x00\xff", 3);
  main->send_binary(frame);
  EXPECT_EQ(main->read(), ok(3, {{"bytes", 3}, {"first", 7}}));

  // Bytes 0,0,1,0 declare 256, more than the frame holds, so an error frame comes back.
  main->send_binary(std::string{0, 0, 1, 0} + header);
  EXPECT_EQ(main->read()["kind"], "error") << "header length beyond the frame";
}

// A binary frame: the header's length in 4 bytes big-endian, the header, the payload.
std::string binary_frame(const std::string& header, const std::string& payload = "") {
  // Example: a 300-byte header gives length bytes 0, 0, 1, 44, since 300 = 256 + 44.
  std::uint32_t n = static_cast<std::uint32_t>(header.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame + header + payload;
}

// When an id can still be found, the bridge answers that call with a failure and keeps the
// connection open.
TEST_F(BridgeServer, UnreadableFramesWithAReadableIdAreAnsweredAndTheConnectionGoesOn) {
  start([](Invocation& call) { return call.reply.resolve("fine"), true; });
  auto main = page("main");
  // 200 nested arrays exceed the depth limit; the final call with 100 is accepted, so the limit
  // lies between the two.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    bool binary;
    json expected;
  };
  // The id is found even after the over-deep args or in truncated text; with duplicates the later
  // top-level id (11) wins and the id inside args is ignored.
  std::vector<Case> cases = {
      {R"({"kind":"invoke","id":4,"cmd":5})", false, failed(4, "invoke without a command name")},
      {R"({"kind":"shout","id":5})", false, failed(5, "unknown message kind \"shout\"")},
      {R"({"kind":"listen","id":6,"event":""})", false, failed(6, "invalid event name")},
      {R"({"kind":"invoke","id":7,"cmd":"x","args":)" + deep + "}", false,
       failed(7, "message nested too deeply")},
      {R"({"kind":"invoke","cmd":"x","args":)" + deep + R"(,"id":8})", false,
       failed(8, "message nested too deeply")},
      // What a page's JSON.stringify writes for a lone surrogate, which the parser refuses.
      {R"({"kind":"invoke","id":9,"cmd":"x","args":"\ud800"})", false,
       failed(9, "message is not valid JSON")},
      {R"({"kind":"invoke","id":10,"cmd":"x","args":[1,)", false,
       failed(10, "message is not valid JSON")},
      {R"({"id":1,"id":11,"kind":"invoke","cmd":"x","args":{"id":2,)", false,
       failed(11, "message is not valid JSON")},
      {R"({"kind":"invoke","id":12,"cmd":"x","args":)" + deep + "}", true,
       failed(12, "message nested too deeply")},
      {R"({"kind":"invoke","id":13,"cmd":)", true,
       failed(13, "binary message header is not valid JSON")},
      {R"({"kind":"listen","id":14})", true, failed(14, "binary message is not an invoke")},
  };
  for (const Case& c : cases) {
    if (c.binary) {
      // One payload byte is attached, so only the header is at fault.
      main->send_binary(binary_frame(c.text, "\x01"));
    } else {
      main->send_text(c.text);
    }
    EXPECT_EQ(main->read(), c.expected) << c.text;
  }
  EXPECT_EQ(main->call(15, "x", json::parse(std::string(100, '[') + std::string(100, ']'))),
            ok(15, "fine"));
}

// Without a usable id, the page gets an error frame, then the bridge closes the connection.
TEST_F(BridgeServer, FramesWithoutAReadableIdGetAnErrorAndTheConnectionCloses) {
  start([](Invocation& call) { return call.reply.resolve("fine"), true; });
  std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string frame;
    bool binary;
    std::string message;
  };
  // Ids must be non-negative integers below 2^53 = 9007199254740992; strings, fractions, objects
  // and ids found only inside args are refused.
  std::vector<Case> cases = {
      {"not json", false, "message is not valid JSON"},
      {"[1,2]", false, "message is not a JSON object"},
      {R"([{"kind":"invoke","id":1,"cmd":"x"}])", false, "message is not a JSON object"},
      {R"({"kind":"invoke","cmd":"x"})", false, "message has no valid id"},
      {R"({"kind":"invoke","id":-1,"cmd":"x"})", false, "message has no valid id"},
      {R"({"kind":"invoke","id":9007199254740992,"cmd":"x"})", false, "message has no valid id"},
      {R"({"kind":"invoke","id":"3","cmd":"x"})", false, "message has no valid id"},
      {R"({"kind":"invoke","id":1.5,"cmd":"x"})", false, "message has no valid id"},
      {R"({"kind":"invoke","cmd":"x","args":{"id":3}})", false, "message has no valid id"},
      {R"({"kind":"invoke","cmd":"x","args":)" + deep + "}", false, "message nested too deeply"},
      {R"({"kind":"invoke","id":{"n":3},"cmd":"x","args":)" + deep + "}", false,
       "message nested too deeply"},
      {R"({"kind":"invoke","cmd":"x","args":{"id":3},)", false, "message is not valid JSON"},
      {std::string("\0\0", 2), true, "binary message without a header"},
      {std::string{0, 0, 1, 0} + R"({"kind":"invoke","id":3,"cmd":"x"})", true,
       "binary message header too long"},
      {binary_frame("[3]"), true, "binary message header is not a JSON object"},
      {binary_frame(R"({"kind":"invoke","cmd":"x"})"), true, "message has no valid id"},
  };
  for (const Case& c : cases) {
    // A fresh page for each case, since each case closes its connection.
    auto main = page("main");
    if (c.binary) {
      main->send_binary(c.frame);
    } else {
      main->send_text(c.frame);
    }
    EXPECT_EQ(main->read(), (json{{"kind", "error"}, {"message", c.message}})) << c.frame;
    // After the error frame, the next read reports that the socket was closed.
    EXPECT_EQ(main->read_error(), websocket::error::closed) << c.frame;
  }
  // The closed pages are gone; a new one works.
  EXPECT_EQ(page("main")->call(1, "x"), ok(1, "fine"));
}

// Pages receive only events they listen for; emit reaches every listening page, while the _to
// variants reach only pages of one window.
TEST_F(BridgeServer, EventsGoToListeningPagesOfAllWindowsOrOne) {
  start();
  auto main = page("main");
  auto chart = page("chart");
  // Without a label the count covers all windows; with one it counts only that window's pages.
  EXPECT_EQ(bridge_->connection_count(), 2u);
  EXPECT_EQ(bridge_->connection_count("chart"), 1u);
  for (auto* p : {main.get(), chart.get()}) {
    p->listen(1, "main://window-state");
    p->listen(2, "marker");
  }
  chart->listen(3, "sim://bar-update");

  // The serialized variants send payload text as given; it reaches pages as the parsed value.
  bridge_->emit_serialized("main://window-state", R"({"maximized":true})");
  for (auto* p : {main.get(), chart.get()}) {
    EXPECT_EQ(p->read(), event("main://window-state", {{"maximized", true}}));
  }

  bridge_->emit_to("chart", "main://window-state", json{{"maximized", false}});
  bridge_->emit("sim://bar-update", json::array({1, 2}));           // only the chart listens
  bridge_->emit_serialized_to("main", "sim://bar-update", "null");  // main does not listen
  bridge_->emit("marker", json(1));
  EXPECT_EQ(chart->read(), event("main://window-state", {{"maximized", false}}));
  EXPECT_EQ(chart->read(), event("sim://bar-update", {1, 2}));
  EXPECT_EQ(chart->read(), event("marker", 1));
  EXPECT_EQ(main->read(), event("marker", 1)) << "main got only what was meant for it";

  // unlisten is answered with a null value, like listen.
  chart->send({{"kind", "unlisten"}, {"id", 4}, {"event", "sim://bar-update"}});
  EXPECT_EQ(chart->read(), ok(4, nullptr));
  // marker 2 arriving as chart's next frame shows this bar-update was not delivered.
  bridge_->emit("sim://bar-update", json(2));
  bridge_->emit("marker", json(2));
  EXPECT_EQ(chart->read(), event("marker", 2));
}

// A channel is named by "__CHANNEL__:<n>" in the call's arguments and sends only to the page that
// made the call.
TEST_F(BridgeServer, ChannelMessagesReachOnlyThePageThatPassedTheChannel) {
  std::vector<std::string> refusals;
  start([&](Invocation& call) {
    const json& args = std::get<json>(call.payload);
    // channel() returns an expected-like value; its error text is used as the call's rejection.
    auto channel = call.reply.channel(args.value("onEvent", ""));
    if (!channel) {
      refusals.push_back(channel.error());
      return call.reply.reject(channel.error()), true;
    }
    for (int i = 0; i < 3; ++i) channel->send(json{{"step", i}});
    channel->send_json(R"("done")");
    call.reply.resolve("done");
    return true;
  });
  auto first = page("main");
  auto second = page("main");  // the same window opened twice: a different page
  for (auto* p : {first.get(), second.get()}) p->listen(1, "marker");

  // Channel frames are sent before resolve, so they reach the page ahead of the answer.
  first->send({{"kind", "invoke"},
               {"id", 2},
               {"cmd", "archive_start_job"},
               {"args", {{"onEvent", "__CHANNEL__:7"}}}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first->read(),
              (json{{"kind", "channel"}, {"channel", 7}, {"message", {{"step", i}}}}));
  }
  EXPECT_EQ(first->read(), (json{{"kind", "channel"}, {"channel", 7}, {"message", "done"}}));
  EXPECT_EQ(first->read(), ok(2, "done"));
  bridge_->emit("marker", json(1));
  EXPECT_EQ(second->read(), event("marker", 1)) << "no channel message leaked to the other page";
  EXPECT_EQ(first->read(), event("marker", 1));

  // Refused references: empty, no number, non-digits, lowercase prefix, 2^53 and a trailing space.
  for (std::string bad : {"", "__CHANNEL__:", "__CHANNEL__:x1", "__channel__:1",
                          "__CHANNEL__:9007199254740992", "__CHANNEL__:1 "}) {
    // Id 3 can be reused because each call is answered before the next one is sent.
    EXPECT_EQ(first->call(3, "archive_start_job", {{"onEvent", bad}})["ok"], false) << bad;
  }
  EXPECT_EQ(refusals.front(), "invalid channel reference \"\"");
}

// A channel held past its handler works while its page is connected and fails once that page is
// gone, even if the same window reconnects.
TEST_F(BridgeServer, AChannelFailsOnceItsPageClosedOrReloaded) {
  std::promise<Reply> parked;
  start([&](Invocation& call) { return parked.set_value(call.reply), true; });
  auto first = page("main");
  first->send({{"kind", "invoke"},
               {"id", 1},
               {"cmd", "archive_start_job"},
               {"args", {{"onEvent", "__CHANNEL__:3"}}}});
  // The test thread holds the reply and opens the channel itself.
  Reply reply = parked.get_future().get();
  auto channel = reply.channel("__CHANNEL__:3");
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->send(json("before")));
  EXPECT_EQ(first->read(), (json{{"kind", "channel"}, {"channel", 3}, {"message", "before"}}));

  // A reload: the window's page comes back on a new connection and the old one closes.
  auto second = page("main");
  first->close();
  first.reset();
  // The bridge handles the close asynchronously, so this polls for up to 20 s until only the new
  // page is counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bridge_->connection_count("main") != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(bridge_->connection_count("main"), 1u);
  // Both send forms return false once the page's connection is gone.
  EXPECT_FALSE(channel->send(json("after")));
  EXPECT_FALSE(channel->send_json("2"));

  // Nothing of the old channel reaches the reloaded page.
  second->listen(1, "marker");
  bridge_->emit("marker", json(1));
  EXPECT_EQ(second->read(), event("marker", 1));
}

// The bridge drops a page whose unsent data passes the queue limit, here 1 MiB, instead of
// buffering it.
TEST_F(BridgeServer, APageThatStopsReadingIsCutOffInsteadOfGrowingMemory) {
  start({}, {}, 1u << 20);
  auto slow = page("main");
  slow->listen(1, "big");
  // Each blob is 1048576 + 2 quote bytes, just over the limit on its own.
  std::string blob = "\"" + std::string(1u << 20, 'x') + "\"";
  for (int i = 0; i < 64; ++i) bridge_->emit_serialized("big", blob);
  int frames = 0;
  beast::error_code ec;
  while (!(ec = slow->read_error())) ++frames;
  EXPECT_LT(frames, 64);
  EXPECT_NE(ec, beast::error::timeout);
}

// What the handler of a test was given, with a wait for it.
template <class T>
class Handed {
 public:
  // Stores the item under the lock, then wakes waiters after releasing it.
  void add(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  // Waits (generously) until `n` items were handed over.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Returns false if fewer than n items arrived within 20 s.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return items_.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  T at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return items_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// With a limit of two calls in flight, the bridge stops reading a page's frames while two of its
// calls are unanswered.
TEST_F(BridgeServer, APageWaitsUnreadBeyondItsCallsInFlight) {
  Handed<Reply> parked;
  start([&](Invocation& call) { return parked.add(call.reply), true; }, {}, 64u << 20, 2);
  auto main = page("main");
  for (std::uint64_t id = 1; id <= 4; ++id) {
    main->send({{"kind", "invoke"}, {"id", id}, {"cmd", "slow"}});
  }
  // Only calls 1 and 2 reach the handler; 3 and 4 stay unread on the socket.
  ASSERT_TRUE(parked.wait_for(2));
  // A round trip of another page: by its end the bridge has read whatever of the first page's
  // frames it was going to read.
  const auto witness = [&] {
    auto other = page("other");
    other->listen(1, "anything");
  };
  witness();
  EXPECT_EQ(parked.size(), 2u) << "calls 3 and 4 wait unread";

  // Answering call 1 frees a slot, so call 3 is read next.
  parked.at(0).resolve("one");
  EXPECT_EQ(main->read(), ok(1, "one"));
  ASSERT_TRUE(parked.wait_for(3));
  witness();
  EXPECT_EQ(parked.size(), 3u);

  // Answers in any order each let one more call in; a failed call counts as answered too.
  parked.at(2).reject("three failed");
  EXPECT_EQ(main->read(), failed(3, "three failed"));
  // The rejected call freed a slot too, letting call 4 in.
  ASSERT_TRUE(parked.wait_for(4));
  parked.at(1).resolve("two");
  parked.at(3).resolve("four");
  EXPECT_EQ(main->read(), ok(2, "two"));
  EXPECT_EQ(main->read(), ok(4, "four"));
  // A listen is answered at once again.
  main->listen(5, "anything");
}

// The poster only stores tasks, so the test decides when a command runs relative to its page
// closing.
TEST_F(BridgeServer, CallsAClosedPageLeftQueuedAreDroppedUnrun) {
  Handed<std::function<void()>> queued;
  std::atomic<int> ran{0};
  start(
      [&](Invocation& call) {
        ++ran;
        return call.reply.resolve("ran"), true;
      },
      [&](std::function<void()> task) { return queued.add(std::move(task)), true; });
  auto closing = page("main");
  closing->send({{"kind", "invoke"}, {"id", 1}, {"cmd", "work"}});
  ASSERT_TRUE(queued.wait_for(1));
  // The connection closes while call 1 is still queued.
  closing->close();
  closing.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bridge_->connection_count("main") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(bridge_->connection_count("main"), 0u);
  // Running the stored task after the page is gone does not call the handler.
  queued.at(0)();
  EXPECT_EQ(ran.load(), 0);

  // The window's page again, on a new connection: its calls run.
  auto reloaded = page("main");
  // The reloaded page reuses id 1, and its call runs normally.
  reloaded->send({{"kind", "invoke"}, {"id", 1}, {"cmd", "work"}});
  ASSERT_TRUE(queued.wait_for(2));
  queued.at(1)();
  EXPECT_EQ(reloaded->read(), ok(1, "ran"));
  EXPECT_EQ(ran.load(), 1);
}

// A reply and channel kept after the bridge is destroyed can still be called.
TEST_F(BridgeServer, ReplyOutlivingTheBridgeIsHarmless) {
  std::promise<Reply> parked;
  start([&](Invocation& call) { return parked.set_value(call.reply), true; });
  auto main = page("main");
  main->send({{"kind", "invoke"}, {"id", 1}, {"cmd", "slow"}});
  Reply reply = parked.get_future().get();
  auto channel = reply.channel("__CHANNEL__:1");
  ASSERT_TRUE(channel);
  bridge_.reset();
  // The reply reports true because this is its first answer, even though the bridge is gone.
  EXPECT_TRUE(reply.resolve("too late"));
  EXPECT_FALSE(channel->send(json(1)));
}

}  // namespace
}  // namespace velmora::host
