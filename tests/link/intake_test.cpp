// The server's intake: how a byte stream is cut into frames, and what each frame does to the
// terminal cells.
#include "link/intake.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bytes.hpp"
#include "link_fixture.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"

namespace velmora::link {
namespace {

using namespace velmora::link::testing;
namespace proto = velmora::protocol;

Bytes state_frame(std::uint64_t session, double bid = 1.25) {
  proto::SimWireState state;
  state.session_id = session;
  state.bid = bid;
  state.wire_version = 3;
  return proto::encode_frame(state);
}

Bytes ack_frame(std::int32_t status, std::int64_t session, std::uint64_t request = 1) {
  return proto::encode_frame(proto::LaunchAck{request, session, status, {}, "why"});
}

Bytes input_frame(std::int32_t kind, double value, std::uint32_t code = 0, std::int64_t key = 0) {
  proto::TerminalInput input;
  input.time = key;
  input.value = value;
  input.kind = kind;
  input.code = code;
  return proto::encode_frame(input);
}

// Feeds reads one after the other through an intake buffer, recording the frames cut out.
struct Intake {
  Bytes buffer;
  std::vector<std::uint16_t> kinds;
  void read(const Bytes& bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    const std::size_t used =
        scan_frames(buffer, [this](proto::FrameKind kind, std::span<const std::uint8_t> payload) {
          EXPECT_EQ(payload.size() + proto::kHeaderSize,
                    intake_frame_size(static_cast<std::uint16_t>(kind)));
          kinds.push_back(static_cast<std::uint16_t>(kind));
        });
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  }
};

TEST(IntakeScan, CutsFramesOutOfAnyStream) {
  const Bytes state = state_frame(1);
  auto positions = proto::build_positions_assembly(1, 1, {}, {}, 0);
  // A payload that holds what looks like a header is still taken whole.
  std::copy(state.begin(), state.begin() + 4, positions[0].body.begin() + 40);
  Bytes begin_frame = hex("53 5A 26 00");
  begin_frame.insert(begin_frame.end(), positions[0].body.begin(), positions[0].body.end());

  struct Case {
    const char* what;
    std::vector<Bytes> reads;
    std::vector<std::uint16_t> kinds;
    std::size_t left;
  } cases[] = {
      {"three garbage bytes first", {cat({hex("01 02 03"), state})}, {4}, 0},
      {"a frame split over two reads",
       {Bytes(state.begin(), state.begin() + 50), Bytes(state.begin() + 50, state.end())},
       {4},
       0},
      {"one trailing header byte kept", {cat({state, hex("53")})}, {4}, 1},
      {"two trailing header bytes kept", {cat({state, hex("53 5A")})}, {4}, 2},
      {"three trailing header bytes kept", {cat({state, hex("53 5A 04")})}, {4}, 3},
      {"a telemetry header costs 4 bytes", {cat({hex("53 5A 02 00"), state})}, {4}, 0},
      {"a keep-alive header costs 4 bytes", {cat({hex("53 5A 03 00"), state})}, {4}, 0},
      {"an unknown kind costs 4 bytes", {cat({hex("53 5A 63 00"), state})}, {4}, 0},
      {"a program command echoed back costs its header",
       {cat({proto::encode_frame(proto::PipeCommand{}), state})},
       {4},
       0},
      {"telemetry text is skipped",
       {cat({*proto::encode_telemetry_frame("hello"), state})},
       {4},
       0},
      // Searched byte by byte, "SZ" at the end of the text would read as a header running
      // into the acknowledgement after it, and the acknowledgement would be lost.
      {"telemetry ending in SZ",
       {cat({*proto::encode_telemetry_frame("ticks: 42 SZ"), ack_frame(0, 5)})},
       {7},
       0},
      {"telemetry split over reads",
       {hex("53 5A 02 00 05 00"), hex("00 00 68 65"), cat({hex("6C 6C 6F"), state})},
       {4},
       0},
      {"telemetry waits for its text", {hex("53 5A 02 00 05 00 00 00 68 65")}, {}, 10},
      {"telemetry at the end waits for what follows it",
       {*proto::encode_telemetry_frame("hello")},
       {},
       13},
      // A stray telemetry header is not taken whole: the real frames after it would go too.
      {"a stray telemetry header before a state frame",
       {cat({hex("53 5A 02 00 40 00 00 00"), state})},
       {4},
       0},
      {"a stray telemetry header before a state frame, over reads",
       {hex("53 5A 02 00 40 00 00 00"), Bytes(state.begin(), state.begin() + 6),
        Bytes(state.begin() + 6, state.end())},
       {4},
       0},
      {"a stray telemetry header whose length ends inside the next header",
       {cat({hex("53 5A 02 00 02 00 00 00"), state})},
       {4},
       0},
      {"a stray telemetry header followed by no header",
       {cat({hex("53 5A 02 00 03 00 00 00 61 62 63 78 79"), state})},
       {4},
       0},
      {"telemetry of length 0 costs its header",
       {cat({hex("53 5A 02 00 00 00 00 00"), state})},
       {4},
       0},
      {"an outbound list frame is consumed whole", {cat({begin_frame, state})}, {38, 4}, 0},
      {"a byte of a magic alone", {hex("5A 53 5A 04 00")}, {}, 4},
      {"frames back to back in pieces",
       {Bytes(state.begin(), state.begin() + 3),
        cat({Bytes(state.begin() + 3, state.end()), input_frame(3, 0, 13)}), ack_frame(0, 1)},
       {4, 33, 7},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Intake intake;
    for (const Bytes& read : c.reads) intake.read(read);
    EXPECT_EQ(intake.kinds, c.kinds);
    EXPECT_EQ(intake.buffer.size(), c.left);
  }
}

// What waits in the buffer is never more than one frame of a taken kind.
TEST(IntakeScan, WhatIsKeptIsBoundedByTheLargestFrame) {
  Intake intake;
  intake.read(hex("53 5A 22 00"));  // a deals header: the intake waits for its 28,692 bytes
  intake.read(Bytes(28'000, 0x11));
  EXPECT_EQ(intake.buffer.size(), 28'004u);
  intake.read(Bytes(688, 0x22));
  EXPECT_EQ(intake.kinds, std::vector<std::uint16_t>{34});
  EXPECT_TRUE(intake.buffer.empty());
}

class IntakeEffects : public LinkCellsTest {
 protected:
  void pass(const Bytes& bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    run_intake_pass(buffer_);
  }
  Bytes buffer_;
};

TEST_F(IntakeEffects, StateFrameSetsTheSessionStoresAndAnnouncesIt) {
  pass(state_frame(77));
  EXPECT_EQ(current_session_id().load(), 77u);
  ASSERT_TRUE(latest_terminal_state().load().value());
  EXPECT_EQ(latest_terminal_state().load().value()->bid, 1.25);
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0].session_id, 77u);
  // Every state frame is announced; session 0 is taken as it is.
  pass(cat({state_frame(0, 2.5), state_frame(0, 2.5)}));
  EXPECT_EQ(current_session_id().load(), 0u);
  EXPECT_EQ(emitted().size(), 3u);
  EXPECT_TRUE(buffer_.empty());
}

TEST_F(IntakeEffects, LaunchAcknowledgements) {
  proto::SimWireState earlier;
  earlier.session_id = 5;
  earlier.bid = 1.1;
  earlier.speed = 8;
  proto::SimWireState seeded;
  seeded.session_id = 77;
  seeded.speed = 1;
  seeded.digits = 5;
  seeded.wire_version = 3;
  proto::SimWireState patched = earlier;
  patched.session_id = 77;

  struct Case {
    const char* what;
    std::int32_t status;
    std::int64_t session;
    std::optional<proto::SimWireState> before;
    std::uint64_t id_after;
    std::optional<proto::SimWireState> after;
  } cases[] = {
      {"started, no state yet: a state is seeded", 0, 77, std::nullopt, 77, seeded},
      {"started: the stored state takes the session", 0, 77, earlier, 77, patched},
      {"started without a session: only the slot", 0, 0, earlier, 9, earlier},
      {"already active: only the session id", 2, 77, std::nullopt, 77, std::nullopt},
      {"already active, state kept", 2, 77, earlier, 77, earlier},
      {"refused: only the slot", 5, 77, earlier, 9, earlier},
      {"already active without a session: only the slot", 2, 0, std::nullopt, 9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current_session_id().store(9);
    latest_terminal_state().store(c.before);
    launch_ack_slot().store(std::nullopt);
    pass(ack_frame(c.status, c.session, 4242));
    EXPECT_EQ(current_session_id().load(), c.id_after);
    EXPECT_EQ(latest_terminal_state().load().value(), c.after);
    const auto slot = launch_ack_slot().load().value();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->request_id, 4242u);
    EXPECT_EQ(slot->status, c.status);
    EXPECT_EQ(slot->message, "why");
  }
  EXPECT_TRUE(emitted().empty());  // acknowledgements announce nothing
}

TEST_F(IntakeEffects, ExportAcknowledgementIsStoredWhole) {
  Bytes frame = hex("53 5A 08 00");
  for (int i = 0; i < 152; ++i) frame.push_back(static_cast<std::uint8_t>(i));
  pass(frame);
  const auto ack = export_ack_slot().load().value();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->bytes[151], 151);
}

TEST_F(IntakeEffects, TerminalInputIsQueuedInOrderAndWakesTheEngine) {
  pass(cat({input_frame(1, 1.2345, 0, 0x2400000000001234), input_frame(3, 0, 65)}));
  EXPECT_TRUE(engine_wake().try_acquire());
  EXPECT_FALSE(engine_wake().try_acquire());  // one pending wake-up at most
  const auto first = terminal_input_queue().pop_front();
  const auto second = terminal_input_queue().pop_front();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, 1);
  EXPECT_EQ(first->value, 1.2345);
  EXPECT_EQ(first->time, 0x2400000000001234);
  EXPECT_EQ(second->code, 65u);  // queued; the engine ignores the key
  EXPECT_FALSE(terminal_input_queue().pop_front());
}

// A price that is not a number never reaches the engine; the refusal is traced once per run.
TEST_F(IntakeEffects, InputWithANonFiniteValueIsRefused) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    pass(input_frame(1, bad, 0, 7));
  }
  EXPECT_EQ(terminal_input_queue().size(), 0u);
  EXPECT_FALSE(engine_wake().try_acquire());
  EXPECT_EQ(count_trace("terminal_input_dropped reason=non_finite"), 1u);
  pass(input_frame(1, 1.5, 0, 7));
  EXPECT_EQ(terminal_input_queue().size(), 1u);
  pass(input_frame(1, std::nan(""), 0, 7));
  EXPECT_EQ(count_trace("terminal_input_dropped reason=non_finite"), 2u);
}

// A terminal that floods faster than the engine drains loses its oldest input, traced once.
TEST_F(IntakeEffects, AFullInputQueueDropsTheOldestAndTracesOnce) {
  for (std::size_t i = 0; i < TerminalInputQueue::kCapacity + 10; ++i) {
    pass(input_frame(3, static_cast<double>(i), 32));
  }
  EXPECT_EQ(terminal_input_queue().size(), TerminalInputQueue::kCapacity);
  EXPECT_EQ(terminal_input_queue().pop_front()->value, 10.0);
  EXPECT_EQ(count_trace("terminal_input_dropped reason=queue_full"), 1u);
}

// A chart-mode session's id is the program's own: the terminal's frames and a disconnect
// leave it alone, while the terminal's state is still kept and announced.
TEST_F(IntakeEffects, AChartSessionKeepsItsSessionId) {
  engine::install_engine_handles(std::make_shared<FakeEngine>(engine::SessionMode::Chart));
  current_session_id().store(1234);
  pass(state_frame(55));
  pass(ack_frame(0, 66));
  pass(ack_frame(2, 67));
  EXPECT_FALSE(learn_terminal_session_id(0));  // what a disconnect does
  EXPECT_EQ(current_session_id().load(), 1234u);
  EXPECT_EQ(latest_terminal_state().load().value()->session_id, 66u);
  EXPECT_EQ(emitted().size(), 1u);
  EXPECT_EQ(active_session_id(), 1234u);

  // An MT5-mode engine follows the terminal.
  engine::install_engine_handles(std::make_shared<FakeEngine>(engine::SessionMode::Mt5));
  pass(state_frame(55));
  EXPECT_EQ(current_session_id().load(), 55u);
  EXPECT_TRUE(learn_terminal_session_id(0));
  EXPECT_EQ(active_session_id(), 55u);  // falls back to the stored state
}

}  // namespace
}  // namespace velmora::link
