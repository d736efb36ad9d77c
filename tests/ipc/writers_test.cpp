// The library's writers as the program sees them on a raw socket: whole frames only, telemetry
// text as UTF-8 without a terminating zero, concurrent senders, and a program that stops
// reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library.hpp"
#include "raw_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ipc {
namespace {

using namespace velmora::ipc::testing;
namespace proto = velmora::protocol;

class Writers : public ::testing::Test {
 protected:
  Writers() : dir_("ipc"), server_(dir_.path() / "raw.sock") {}

  std::unique_ptr<Library> connect() {
    auto library = std::make_unique<Library>();
    const std::string path = server_.path().string();
    const std::u16string name(path.begin(), path.end());
    EXPECT_EQ((*library)->IpcConnect(name.c_str()), 1);
    connection_ = server_.accept();
    EXPECT_TRUE(connection_);
    return library;
  }

  velmora::testing::TempDir dir_;
  RawServer server_;
  std::optional<RawConnection> connection_;
};

Bytes utf8(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Caller text in a heap block of exactly its units (no terminating zero unless given), so a
// read past the end is caught.
std::unique_ptr<char16_t[]> units(const std::u16string& text) {
  auto block = std::make_unique<char16_t[]>(text.size());
  std::memcpy(block.get(), text.data(), text.size() * 2);
  return block;
}

TEST_F(Writers, TelemetryIsTheCallersTextAsUtf8UpTo4097Units) {
  struct Case {
    const char* what;
    std::u16string caller;  // as it lies in memory
    Bytes sent;
  };
  const std::u16string a5000(5000, u'a');
  const std::u16string euro4097(4097, u'\u20AC');
  std::string euro_utf8;
  for (int i = 0; i < 4097; ++i) euro_utf8 += "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"plain text", std::u16string(u"hello", 6), utf8("hello")},
      {"a surrogate pair is one 4-byte character", std::u16string(u"\U0001D11E!", 4),
       utf8("\xF0\x9D\x84\x9E!")},
      {"an unpaired high surrogate", std::u16string{u'a', 0xD834, u'b', 0},
       utf8("a\xEF\xBF\xBD"
            "b")},
      {"an unpaired low surrogate", std::u16string{0xDD1E, 0}, utf8("\xEF\xBF\xBD")},
      {"a high surrogate at the end", std::u16string{u'x', 0xD834, 0}, utf8("x\xEF\xBF\xBD")},
      {"5,000 units without a zero: the first 4,097", a5000, Bytes(4097, 'a')},
      {"exactly 4,097 units without a zero: nothing past them is read", euro4097, utf8(euro_utf8)},
  };
  auto library = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto text = units(c.caller);
    // Read while the library sends: a telemetry send waits for the program to read it.
    auto reading = std::async(std::launch::async, [&] { return connection_->read_frame(); });
    ASSERT_EQ((*library)->IpcSendTelemetry(text.get()), 1);
    const auto sent = reading.get();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->kind, 2);
    EXPECT_EQ(sent->payload, c.sent);  // the length field counted exactly these bytes
  }
}

// Senders on several threads, while another thread probes the link all the time: every frame
// arrives whole and every send succeeds (a probe holding the connection record for a moment
// does not make a send fail).
TEST_F(Writers, ConcurrentSendersAndProbesDeliverEveryFrameWhole) {
  auto library = connect();
  const Library& l = *library;
  constexpr int kThreads = 3;
  constexpr int kEach = 300;
  std::atomic<bool> probing{true};
  std::thread prober([&] {
    while (probing) EXPECT_EQ(l->IpcIsConnected(), 1);
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          auto state = std::make_unique<SimWireState>();
          std::memset(static_cast<void*>(state.get()), 0, sizeof(SimWireState));
          state->session_id = static_cast<std::uint64_t>(t) << 32 | static_cast<std::uint32_t>(i);
          state->wire_version = 3;
          if (l->IpcSendState(state.get()) != 1) ++failed;
        } else {
          auto input = std::make_unique<TerminalInput>();
          std::memset(static_cast<void*>(input.get()), 0, sizeof(TerminalInput));
          input->item_key = static_cast<std::uint64_t>(t) << 32 | static_cast<std::uint32_t>(i);
          input->input_kind = 3;
          if (l->IpcSendTerminalInput(input.get()) != 1) ++failed;
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto f = connection_->read_frame();
    ASSERT_TRUE(f) << "frame " << n;
    ASSERT_TRUE(f->kind == 4 || f->kind == 33) << f->kind;
    const std::uint64_t id = proto::le::get_u64(f->payload.data());
    const int t = static_cast<int>(id >> 32);
    ASSERT_LT(t, kThreads);
    // Each thread's frames come in its own order, none lost or cut.
    EXPECT_EQ(static_cast<int>(id & 0xFFFF'FFFF), next[t]++);
  }
  for (auto& s : senders) s.join();
  probing = false;
  prober.join();
  EXPECT_EQ(failed.load(), 0);
}

// The program stops reading: once the pipe is full a send gives up after its limit and reports
// 0, the link stays up, and the program still finds only whole frames.
TEST_F(Writers, AProgramThatStopsReadingMakesASendFailButKeepsTheLink) {
  auto library = connect();
  auto state = std::make_unique<SimWireState>();
  std::memset(static_cast<void*>(state.get()), 0, sizeof(SimWireState));
  int written = 0;
  for (; written < 100'000; ++written) {
    state->session_id = static_cast<std::uint64_t>(written);
    if ((*library)->IpcSendState(state.get()) != 1) break;
  }
  ASSERT_LT(written, 100'000) << "the pipe never filled";
  EXPECT_EQ((*library)->IpcIsConnected(), 1);
  for (int i = 0; i < written; ++i) {
    const auto f = connection_->read_frame();
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->kind, 4);
    ASSERT_EQ(proto::le::get_u64(f->payload.data()), static_cast<std::uint64_t>(i));
  }
  // Room again: the next send goes through, right after the last whole frame.
  state->session_id = 424242;
  ASSERT_EQ((*library)->IpcSendState(state.get()), 1);
  const auto f = connection_->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(proto::le::get_u64(f->payload.data()), 424242u);
}

TEST_F(Writers, AfterTheProgramClosedThePipeSendsFailAndTheLinkIsDown) {
  auto library = connect();
  connection_->close();
  auto state = std::make_unique<SimWireState>();
  std::memset(static_cast<void*>(state.get()), 0, sizeof(SimWireState));
  EXPECT_TRUE(eventually_true([&] { return (*library)->IpcSendState(state.get()) == 0; }));
  EXPECT_EQ((*library)->IpcIsConnected(), 0);
}

}  // namespace
}  // namespace velmora::ipc
