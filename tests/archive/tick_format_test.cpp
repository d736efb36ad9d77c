/*
 * Tests for the day tick-stream decoder. A stream is a run of entries, each a flag byte followed
 * by zigzag varint deltas. decode_tick_stream turns it into TickRecord values. for_each_tick_chunk
 * hands over the same ticks in spans of bounded size, and a DayTickBuffer overload decodes into a
 * reused list. The fixtures StreamBuilder and encode_tick_stream write the streams. plain_decode
 * restates the rules one entry at a time and is the reference the randomized streams must match
 * exactly. The last test checks inflate_day_block, which unpacks one compressed day block found at
 * an offset in a buffer.
 */
#include "archive/tick_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace velmora::archive {
namespace {

namespace aw = fixtures::aw;
using aw::StreamBuilder;

// The default scale 1.0 makes decoded prices equal the raw integer points, so the expected values
// below can be read straight off the deltas.
std::vector<TickRecord> decode(const StreamBuilder& b, double scale = 1.0) {
  return decode_tick_stream(b.bytes(), scale);
}

// Each case gives how many ticks survive. Decoding stops at the first entry it cannot take and
// keeps every tick before it. A first entry whose flag is below 0xC0 gives zero ticks, because
// there is no second to start from yet.
TEST(DecodeTickStream, StopRulesAndFirstEntries) {
  struct Case {
    const char* name;
    StreamBuilder stream;
    std::size_t ticks;
  };
  // One 0xFF entry (second 100, bid 10, ask 12) then four bid-only entries, so every later case
  // counts 5 ticks before its stopping entry.
  auto five = [] {
    StreamBuilder b;
    b.entry(0xFF, {100, 10, 12});
    for (int i = 0; i < 4; ++i) b.entry(0x00, {1});
    return b;
  };
  // Flags 0x01 and 0xEF are not among the six known flags. 0xC1 is at least 0xC0, so its seconds
  // varint is read before the stop. A lone 0x80 or 0xFF byte keeps the continuation bit with
  // nothing after it. A tenth byte of 0x81 sets bits beyond 64 and is rejected.
  const std::vector<Case> cases = {
      {"empty stream", StreamBuilder{}, 0},
      {"first flag 0x00", StreamBuilder{}.entry(0x00, {5}).entry(0xC0, {1, 1}), 0},
      {"first flag 0x04", StreamBuilder{}.entry(0x04, {5}).entry(0xC0, {1, 1}), 0},
      {"first flag 0x2F", StreamBuilder{}.entry(0x2F, {5, 6}).entry(0xC0, {1, 1}), 0},
      {"flag 0x01 after five entries", five().entry(0x01, {1}).entry(0x00, {1}), 5},
      {"0xC1 reads its seconds and ends", five().entry(0xC1, {1}).entry(0x00, {1}), 5},
      {"0xEF is not a price flag", five().entry(0xEF, {1, 1, 1}), 5},
      {"varint past the end drops the entry", five().flag(0xFF).varint(1).varint(2).raw({0x80}), 5},
      {"seconds varint past the end", five().flag(0xC0).raw({0xFF, 0xFF}), 5},
      {"tenth varint byte 0x81 ends the day",
       five().flag(0x00).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}), 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.stream).size(), c.ticks) << c.name;
  }
}

// The first entry's deltas start from zero, so they act as absolute values. With scale 1e5, 110250
// / 1e5 = 1.1025, and time_msc = 1,700,000,000 * 1000 + 0 ms.
TEST(DecodeTickStream, FirstEntryValuesAreAbsolute) {
  const auto ticks = decode(StreamBuilder{}.entry(0xC0, {1'700'000'000, 110'250}), 1e5);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].second, 1'700'000'000u);
  EXPECT_EQ(ticks[0].time_msc, 1'700'000'000'000);
  EXPECT_EQ(ticks[0].bid, 1.1025);
  EXPECT_EQ(ticks[0].ask, 0.0);  // a first 0xC0 leaves the ask at 0

  // 0xC4 carries seconds (10) and then an ask delta (7), while the bid keeps its starting 0.
  const auto ask_only = decode(StreamBuilder{}.entry(0xC4, {10, 7}));
  ASSERT_EQ(ask_only.size(), 1u);
  EXPECT_EQ(ask_only[0].bid, 0.0);
  EXPECT_EQ(ask_only[0].ask, 7.0);
}

// Every entry in the same second raises the synthetic millisecond by one, and it stops at 999.
// Tick i gets 50,000 + min(i, 999), so ticks 999 through `same` all read 50,999.
TEST(DecodeTickStream, SyntheticMillisecondsCapAt999) {
  // 1,000 same-second entries reach the cap at the stream's end; 1,500 reach it well inside,
  // where the decoder takes its fast path.
  for (const int same : {1'000, 1'500}) {
    StreamBuilder b;
    b.entry(0xFF, {50, 1, 2});
    for (int i = 0; i < same; ++i) b.entry(0x00, {1});
    // A seconds delta of 1 moves to second 51, and the millisecond count starts again from 0.
    b.entry(0xC0, {1, 1});
    const auto ticks = decode(b);
    ASSERT_EQ(ticks.size(), static_cast<std::size_t>(same) + 2);
    for (int i = 0; i <= same; ++i) {
      ASSERT_EQ(ticks[i].time_msc, 50'000 + std::min(i, 999)) << same << " " << i;
      ASSERT_EQ(ticks[i].second, 50u) << same << " " << i;
    }
    EXPECT_EQ(ticks.back().time_msc, 51'000);  // a new second restarts at 0
  }
}

// Deltas are added to unsigned 32-bit state and the result is read back as int32. Seconds go 100 -
// 30 = 70. The bid goes 5, then 6 after the 0xC0 delta of 1, then 6 + (INT32_MAX - 6) = INT32_MAX,
// and the next +1 wraps it to INT32_MIN.
TEST(DecodeTickStream, DeltasApplyInWrapping32BitArithmetic) {
  StreamBuilder b;
  b.entry(0xFF, {100, 5, 6});
  b.entry(0xC0, {-30, 1});                       // seconds move backwards
  b.entry(0x04, {std::int64_t{1} << 32});        // only the low 32 bits (0) apply
  b.entry(0x00, {std::int64_t{INT32_MAX} - 6});  // bid reaches INT32_MAX, then wraps
  b.entry(0x00, {1});
  const auto t = decode(b);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1].second, 70u);
  EXPECT_EQ(t[1].time_msc, 70'000);
  EXPECT_EQ(t[2].ask, 6.0);
  EXPECT_EQ(t[3].bid, static_cast<double>(INT32_MAX));
  EXPECT_EQ(t[4].bid, static_cast<double>(INT32_MIN));
}

// The zigzag rule maps u to (u >> 1) XOR -(u & 1). Nine 0x80 bytes and then 0x01 give u = 2^63,
// which decodes to 2^62. {0x01} gives u = 1, which decodes to -1. {0x80} promises another byte
// that is absent, so the result is empty.
TEST(ReadZigzagVarint, TenByteForms) {
  const std::vector<std::uint8_t> bit63 = {0x80, 0x80, 0x80, 0x80, 0x80,
                                           0x80, 0x80, 0x80, 0x80, 0x01};
  std::size_t pos = 0;
  const auto v = read_zigzag_varint(bit63, pos);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::int64_t{1} << 62);  // u = 2^63, zigzag gives 2^62
  // pos moves past every byte consumed, here all ten.
  EXPECT_EQ(pos, 10u);

  auto bad = bit63;
  bad[9] = 0x81;
  pos = 0;
  EXPECT_FALSE(read_zigzag_varint(bad, pos));

  const std::vector<std::uint8_t> minus_one = {0x01};
  pos = 0;
  EXPECT_EQ(read_zigzag_varint(minus_one, pos), -1);
  const std::vector<std::uint8_t> cut = {0x80};
  pos = 0;
  EXPECT_FALSE(read_zigzag_varint(cut, pos));
}

// 50 ticks at scale 10 with a new second every third tick. Chunks of 7 must join into exactly the
// whole decode. 50 = 7 * 7 + 1, so the largest chunk is the full 7.
TEST(DecodeTickStream, ChunksContinueTheSameDay) {
  std::vector<fixtures::aw::WriterTick> in;
  for (std::uint32_t i = 0; i < 50; ++i) {
    in.push_back(
        {1000 + i / 3, static_cast<std::int32_t>(100 + i), static_cast<std::int32_t>(110 + i % 4)});
  }
  const auto stream = fixtures::aw::encode_tick_stream(in);
  const auto whole = decode_tick_stream(stream, 10.0);
  std::vector<TickRecord> chunked;
  std::size_t biggest = 0;
  for_each_tick_chunk(stream, 10.0, 7, [&](std::span<const TickRecord> c) {
    biggest = std::max(biggest, c.size());
    chunked.insert(chunked.end(), c.begin(), c.end());
    return true;
  });
  EXPECT_EQ(biggest, 7u);
  EXPECT_EQ(chunked, whole);
  ASSERT_EQ(whole.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(whole[i].second, in[i].second);
    // Each price is its points divided by the scale, e.g. bid 100 / 10.0 = 10.0 for the first
    // tick.
    EXPECT_EQ(whole[i].bid, in[i].bid_points / 10.0);
    EXPECT_EQ(whole[i].ask, in[i].ask_points / 10.0);
  }
}

// Results are compared with ASSERT_EQ on doubles, so each decoded price must equal points / scale
// bit for bit. This is checked for every digits value and for both encoder flag styles.
TEST(DecodeTickStream, PricesAreExactQuotientsOnEveryPath) {
  // A random walk with occasional big jumps mixes one-byte and long varints, and enough
  // distinct prices to reuse every slot of the decoder's price memo many times over.
  std::uint64_t x = 88172645463325252ull;
  // An xorshift64 step with shifts 13, 7 and 17. The fixed seed makes every run produce the same
  // walk.
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (const std::uint32_t digits : {0u, 2u, 3u, 5u, 0xFFFFFFFFu}) {
    std::vector<aw::WriterTick> in;
    std::int32_t bid = 150'000;
    std::uint32_t second = 1'700'000'000;
    for (int i = 0; i < 20'000; ++i) {
      const std::uint64_t r = rnd();
      // About one entry in 50 jumps by a signed amount below 100,000 in size, which needs a long
      // varint. The rest move by -3..3, which fits one byte.
      bid += r % 50 == 0 ? static_cast<std::int32_t>(r >> 40) % 100'000
                         : static_cast<std::int32_t>(r % 7) - 3;
      // About a third of entries advance the second by up to 4,999, so runs of same-second ticks
      // of varied length also occur.
      second += r % 3 == 0 ? static_cast<std::uint32_t>(r % 5000) : 0;
      // The ask always sits 1 to 30 points above the bid.
      in.push_back({second, bid, bid + 1 + static_cast<std::int32_t>((r >> 8) % 30)});
    }
    const double scale = price_scale(digits);
    for (const auto style : {aw::FlagStyle::Minimal, aw::FlagStyle::AlwaysBoth}) {
      const auto out = decode_tick_stream(aw::encode_tick_stream(in, style), scale);
      ASSERT_EQ(out.size(), in.size()) << digits;
      for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(out[i].bid, static_cast<double>(in[i].bid_points) / scale) << digits << " " << i;
        ASSERT_EQ(out[i].ask, static_cast<double>(in[i].ask_points) / scale) << digits << " " << i;
        ASSERT_EQ(out[i].second, in[i].second) << i;
      }
    }
  }
}

// The format's decoding rules, one entry at a time with nothing clever: the fast decoder must
// give exactly these ticks.
std::vector<TickRecord> plain_decode(std::span<const std::uint8_t> s, double scale) {
  std::vector<TickRecord> out;
  // All state starts at zero, which is why the first entry's deltas act as absolute values.
  std::uint32_t second = 0;
  std::uint32_t ms = 0;
  std::uint32_t bid = 0;
  std::uint32_t ask = 0;
  std::size_t pos = 0;
  // Reads one zigzag varint and adds its low 32 bits to the field, wrapping as in the wrapping
  // test. It reports whether the read succeeded, and a failed read leaves the field unchanged.
  const auto delta = [&](std::uint32_t& into) {
    const auto v = read_zigzag_varint(s, pos);
    if (v) into += static_cast<std::uint32_t>(*v);
    return v.has_value();
  };
  while (pos < s.size()) {
    const std::uint8_t flag = s[pos++];
    // Flags from 0xC0 upward carry a seconds delta first and reset the millisecond count. Lower
    // flags need an earlier tick, and they raise the millisecond count by one, capped at 999.
    if (flag >= 0xC0) {
      if (!delta(second)) break;
      ms = 0;
    } else {
      if (out.empty()) break;
      ms = std::min(ms + 1, 999u);
    }
    bool ok = true;
    // Flags pair up: 0x00 and 0xC0 move the bid, 0x04 and 0xC4 move the ask, and 0x2F and 0xFF
    // move both, bid first. Any other flag ends the stream.
    if (flag == 0x00 || flag == 0xC0) {
      ok = delta(bid);
    } else if (flag == 0x04 || flag == 0xC4) {
      ok = delta(ask);
    } else if (flag == 0x2F || flag == 0xFF) {
      ok = delta(bid) && delta(ask);
    } else {
      break;
    }
    if (!ok) break;
    // The second is widened to 64 bits before multiplying, e.g. second 1,700,000,000 with ms 3
    // gives 1,700,000,000,003. Prices are read as int32 before scaling so that wrapped values come
    // out negative.
    out.push_back({std::int64_t{second} * 1000 + ms,
                   static_cast<double>(static_cast<std::int32_t>(bid)) / scale,
                   static_cast<double>(static_cast<std::int32_t>(ask)) / scale, second});
  }
  return out;
}

TEST(DecodeTickStream, AgreesWithThePlainRulesOnMixedStreams) {
  // Runs of short entries of every price flag (the fast path) broken by long varints, ten-byte
  // varints and, at the end, a bad flag or a cut entry; decoded whole and in chunks of many
  // sizes, so entries fall on every chunk and load boundary.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  constexpr std::array<std::uint8_t, 6> kFlags = {0x00, 0x04, 0x2F, 0xC0, 0xC4, 0xFF};
  // Streams shrink as well as grow across iterations, so the buffer overload must return only the
  // current stream's ticks.
  DayTickBuffer reused;  // one list for every stream, longer and shorter ones alike
  for (int stream = 0; stream < 60; ++stream) {
    StreamBuilder b;
    b.entry(0xFF, {1'700'000'000, 150'000, 150'020});
    const int entries = static_cast<int>(rnd() % 3'000);
    for (int i = 0; i < entries; ++i) {
      const std::uint64_t r = rnd();
      const std::uint8_t flag = kFlags[r % kFlags.size()];
      // One seconds varint for flags of 0xC0 and up, one price, and a second price for the
      // both-sides flags. For example, 0xFF needs 3 varints and 0x04 needs 1.
      const int parts = (flag >= 0xC0) + 1 + (flag == 0x2F || flag == 0xFF);
      b.flag(flag);
      for (int k = 0; k < parts; ++k) {
        const std::uint64_t v = rnd();
        switch (v % 50) {
          case 0:  // a long delta
            b.varint(static_cast<std::int32_t>(v >> 20));
            break;
          case 1:  // ten bytes, bit 63 included
            // This decodes to 2^62, whose low 32 bits are zero. It exercises the long-varint path
            // without moving the value.
            b.raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
            break;
          default:  // one byte
            // Values 0..63 zigzag to at most 126, so each fits in one byte.
            b.varint(static_cast<std::int64_t>(v >> 8) % 64);
        }
      }
    }
    switch (rnd() % 3) {
      case 0:
        // 0x01 is not a known flag, so decoding stops here.
        b.raw({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // not a flag
        break;
      case 1:
        // A full 0xFF entry would need three varints. The trailing 0x80 cuts the second one off.
        b.raw({0xFF, 0x02, 0x80});  // cut inside a varint
        break;
      default:
        break;
    }
    const double scale = stream % 2 ? 1e5 : 1e3;
    const auto want = plain_decode(b.bytes(), scale);
    // The same expected ticks are checked along three paths: the returned vector, the reused
    // buffer and chunked delivery.
    ASSERT_EQ(decode_tick_stream(b.bytes(), scale), want) << stream;
    const auto into = decode_tick_stream(b.bytes(), scale, reused);
    ASSERT_EQ(std::vector<TickRecord>(into.begin(), into.end()), want) << stream;
    for (const std::size_t chunk : {1u, 2u, 3u, 5u, 64u, 1'000u}) {
      std::vector<TickRecord> got;
      for_each_tick_chunk(b.bytes(), scale, chunk, [&](std::span<const TickRecord> c) {
        got.insert(got.end(), c.begin(), c.end());
        return true;
      });
      ASSERT_EQ(got, want) << stream << " chunk " << chunk;
    }
  }
}

// kTicks = 2^21 + 1,000. Each {0x00, 0x02} entry zigzags to +1 on the bid, so the last bid is
// 150,000 + kTicks - 1.
TEST(DecodeTickStream, AReusedListGrowsPastItsFirstBoundForTheRareHugeDay) {
  // The first growth stops at 2 Mi ticks however long the stream: a day of shortest entries
  // just past that count makes the list grow while it decodes, after a short day used it.
  constexpr std::size_t kTicks = (std::size_t{1} << 21) + 1'000;
  StreamBuilder short_day;
  short_day.entry(0xFF, {1'700'000'000, 150'000, 150'020}).entry(0x00, {1});
  StreamBuilder huge_day;
  huge_day.entry(0xFF, {1'700'000'000, 150'000, 150'020});
  for (std::size_t i = 1; i < kTicks; ++i) huge_day.raw({0x00, 0x02});  // bid one point up
  DayTickBuffer out;
  ASSERT_EQ(decode_tick_stream(short_day.bytes(), 1.0, out).size(), 2u);
  const auto ticks = decode_tick_stream(huge_day.bytes(), 1.0, out);
  ASSERT_EQ(ticks.size(), kTicks);
  EXPECT_EQ(ticks.back().bid, 150'000.0 + static_cast<double>(kTicks - 1));
  EXPECT_EQ(std::vector<TickRecord>(ticks.begin(), ticks.end()), decode(huge_day));
  // Shorter again: only the new day's ticks.
  EXPECT_EQ(decode_tick_stream(short_day.bytes(), 1.0, out).size(), 2u);
  // The short day's second entry raises the bid by 1, to 150,001. out.ticks() must show that day's
  // ticks, not leftovers from the huge one.
  EXPECT_EQ(out.ticks().back().bid, 150'001.0);
}

// Minimal and AlwaysBoth must decode to the same ticks. The third tick is the third in second 500,
// so ms = 2 gives 500,002. The fifth tick's ask is 104 at scale 1.
TEST(EncodeTickStream, BothFlagStylesDecodeAlike) {
  const std::vector<fixtures::aw::WriterTick> in = {
      {500, 100, 102}, {500, 101, 102}, {500, 101, 103}, {501, 101, 103}, {503, 99, 104}};
  const auto minimal = decode_tick_stream(fixtures::aw::encode_tick_stream(in), 1.0);
  const auto both = decode_tick_stream(
      fixtures::aw::encode_tick_stream(in, fixtures::aw::FlagStyle::AlwaysBoth), 1.0);
  EXPECT_EQ(minimal, both);
  ASSERT_EQ(minimal.size(), 5u);
  EXPECT_EQ(minimal[2].time_msc, 500'002);
  EXPECT_EQ(minimal[4].ask, 104.0);
}

// The block is found at offset 5 after five filler bytes. In each failing case one check is
// broken: a zero length, raw_len above 32 MiB (2^25 + 1), an inflated size off by one, a payload
// running past the buffer, a bad checksum, too few bytes left for a header, or an offset large
// enough to overflow when lengths are added.
TEST(InflateDayBlock, AcceptsOnlyExactLengthsInsideTheBuffer) {
  using fixtures::aw::BlockOptions;
  const std::vector<std::uint8_t> raw = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto good = fixtures::aw::build_day_block(raw, 1);
  std::vector<std::uint8_t> shifted(5, 0xAA);
  shifted.insert(shifted.end(), good.begin(), good.end());
  const auto ok = inflate_day_block(shifted, 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, raw);

  auto with = [&](BlockOptions o) { return fixtures::aw::build_day_block(raw, 1, o); };
  auto corrupt = good;
  corrupt.back() ^= 0xFF;  // Adler-32 no longer matches
  struct Case {
    const char* name;
    std::vector<std::uint8_t> buffer;
    std::uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"raw_len 0", with(aw::BlockOptions::with_raw_len(0)), 0},
      {"comp_len 0", with(aw::BlockOptions::with_comp_len(0)), 0},
      {"raw_len over 32 MiB", with(aw::BlockOptions::with_raw_len(33'554'433)), 0},
      {"inflates to raw_len + 1", with(aw::BlockOptions::with_raw_len(8)), 0},
      {"inflates to raw_len - 1", with(aw::BlockOptions::with_raw_len(10)), 0},
      {"payload past the buffer", with(aw::BlockOptions::with_cut_payload(1)), 0},
      {"corrupt stream", corrupt, 0},
      {"header past the buffer", good, good.size() - 15},
      {"offset overflow", good, UINT64_MAX - 3},
  };
  for (const Case& c : cases) EXPECT_FALSE(inflate_day_block(c.buffer, c.offset)) << c.name;
}

}  // namespace
}  // namespace velmora::archive
