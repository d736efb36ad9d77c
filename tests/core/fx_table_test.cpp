/*
 * Exercises the binary FX rate table codec and the rate lookups built on it. The codec tests
 * encode a two-series table with encode_fx_table, patch single fields with put_u32, put_f64 and
 * restamp, and check which FxTableError parse_fx_table reports. The lookup tests build FxRateTable
 * values in memory and query fx_rate_on_day, dated_usd_rate, anchored_usd_rate and
 * clamped_day_of_ms. The offsets used assume a 16-byte header, 24-byte directory entries, blocks
 * of little-endian f64 values, and a 4-byte CRC32 trailer over every byte before it.
 */
#include "zelk_core/fx_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "common/crc32.hpp"
#include "common/days.hpp"

namespace zelk::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The argument order differs from the aggregate's field order (code, values, first_day, flag), and
// flag defaults to 0.
FxSeries series(std::string code, std::uint32_t first_day, std::vector<double> values,
                std::uint8_t flag = 0) {
  return FxSeries{std::move(code), std::move(values), first_day, flag};
}

// Two short series: CHF (3 values) and EUR (2 values).
FxRateTable small_table() {
  FxRateTable t;
  t.last_day = 102;
  // CHF covers days 100 to 102 and EUR covers days 101 to 102. The codes stay in ascending order
  // because the parser rejects EUR before CHF.
  t.series.push_back(series("CHF", 100, {0.9, 0.91, 0.92}));
  t.series.push_back(series("EUR", 101, {0.8, 0.81}, 1));
  return t;
}

// Writes the least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01 at offset
// at.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k)
    b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}
// Copies the bit pattern rather than converting the value, so NaN, infinity and negative zero are
// written exactly, in the same byte order as put_u32.
void put_f64(Bytes& b, std::size_t at, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int k = 0; k < 8; ++k)
    b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (8 * k));
}
// Rewrites the CRC trailer so that a crafted defect is the only one.
void restamp(Bytes& b) {
  // The CRC covers every byte except the last four. Without this step, each crafted defect would
  // be reported as BadCrc instead of the defect under test.
  put_u32(b, b.size() - 4, velmora::common::crc32(std::span(b).first(b.size() - 4)));
}

// Entry 0 holds CHF and entry 1 holds EUR. Within an entry, bytes 0 to 3 are the code, +8 is the
// value count, +12 the block offset, +16 the flag and +20 a reserved word.
constexpr std::size_t kEntry0 = 16;
constexpr std::size_t kEntry1 = 16 + 24;

TEST(FxTableFile, RoundTripsThroughTheWriter) {
  const FxRateTable t = small_table();
  const Bytes bytes = encode_fx_table(t);
  // 108 bytes = the 16-byte header + two 24-byte entries + five 8-byte values + the 4-byte CRC.
  EXPECT_EQ(bytes.size(), 16u + 2 * 24 + 5 * 8 + 4);
  const auto parsed = parse_fx_table(bytes);
  ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
  EXPECT_EQ(*parsed, t);
}

TEST(FxTableFile, TwentyBytesWithNoSeriesIsAValidEmptyTable) {
  FxRateTable empty;
  empty.last_day = 7;
  const Bytes bytes = encode_fx_table(empty);
  // 20 bytes is the 16-byte header plus the CRC trailer and nothing else.
  ASSERT_EQ(bytes.size(), 20u);
  const auto parsed = parse_fx_table(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->last_day, 7u);
  EXPECT_TRUE(parsed->series.empty());
}

TEST(FxTableFile, ReportsEachDefect) {
  using K = FxTableErrorKind;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> craft;  // may resize; restamps the CRC itself when it wants to
    FxTableError expected;
  };
  const Case cases[] = {
      {"19 bytes", [](Bytes& b) { b.resize(19); }, {K::Truncated}},
      {"magic",
       [](Bytes& b) {
         b[3] = '2';
         restamp(b);
       },
       {K::BadMagic}},
      {"version",
       [](Bytes& b) {
         put_u32(b, 4, 2);
         restamp(b);
       },
       {K::BadVersion, 2}},
      {"65 series",
       [](Bytes& b) {
         // Expected as BadDirectory, even though 16 + 65 * 24 bytes far exceeds the 108-byte file.
         // So the count limit is judged before the directory's size.
         put_u32(b, 12, 65);
         restamp(b);
       },
       {K::BadDirectory}},
      {"directory beyond the end",
       [](Bytes& b) {
         // Three entries need 16 + 72 bytes plus the trailer, which is 92, but the file is 91. No
         // restamp is done here, so the size check has to run before the CRC check.
         put_u32(b, 12, 3);
         b.resize(16 + 3 * 24 + 3);
       },
       {K::Truncated}},
      {"lower-case code",
       [](Bytes& b) {
         b[kEntry0] = 'c';
         restamp(b);
       },
       {K::BadDirectory}},
      {"code byte 3",
       [](Bytes& b) {
         // The fourth code byte must be zero.
         b[kEntry0 + 3] = 1;
         restamp(b);
       },
       {K::BadDirectory}},
      {"USD entry",
       [](Bytes& b) {
         // A series coded USD is rejected, even in an otherwise well-formed directory.
         std::memcpy(&b[kEntry1], "USD", 3);
         restamp(b);
       },
       {K::BadDirectory}},
      {"EUR before CHF",
       [](Bytes& b) {
         // Codes must be strictly ascending. The next case shows that equal codes fail in the same
         // way.
         std::memcpy(&b[kEntry0], "EUR", 3);
         std::memcpy(&b[kEntry1], "CHF", 3);
         restamp(b);
       },
       {K::BadDirectory}},
      {"duplicate code",
       [](Bytes& b) {
         std::memcpy(&b[kEntry1], "CHF", 3);
         restamp(b);
       },
       {K::BadDirectory}},
      {"count 0",
       [](Bytes& b) {
         // A series with no values is a directory error, not an empty series.
         put_u32(b, kEntry1 + 8, 0);
         restamp(b);
       },
       {K::BadDirectory}},
      {"flag 2",
       [](Bytes& b) {
         put_u32(b, kEntry0 + 16, 2);
         restamp(b);
       },
       {K::BadDirectory}},
      {"reserved word",
       [](Bytes& b) {
         put_u32(b, kEntry1 + 20, 1);
         restamp(b);
       },
       {K::BadDirectory}},
      {"offset inside the directory",
       [](Bytes& b) {
         // Offset 56 lies inside the directory, which ends at 16 + 2 * 24 = 64.
         put_u32(b, kEntry0 + 12, 16 + 2 * 24 - 8);
         restamp(b);
       },
       {K::BadDirectory}},
      {"overlapping blocks",
       [](Bytes& b) {
         // CHF's block spans 64 to 88, so a EUR block starting at 80 overlaps CHF's last value.
         put_u32(b, kEntry1 + 12, 16 + 2 * 24 + 16);
         restamp(b);
       },
       {K::BadDirectory}},
      {"block into the trailer",
       [](Bytes& b) {
         // EUR's block starts at 88, and three values end it at 112, past the trailer at 104. This
         // is reported as Truncated rather than BadDirectory.
         put_u32(b, kEntry1 + 8, 3);
         restamp(b);
       },
       {K::Truncated}},
      // 8 x 0x20000000 is 2^32: in 32-bit arithmetic the block would end where it starts.
      {"count wrapping 32 bits",
       [](Bytes& b) {
         put_u32(b, kEntry1 + 8, 0x20000000u);
         restamp(b);
       },
       {K::Truncated}},
      {"offset near 2^32",
       [](Bytes& b) {
         // 0xFFFFFFF8 + 16 wraps to 8 in 32 bits. Expecting Truncated means the block's end must
         // be computed without wrapping.
         put_u32(b, kEntry1 + 12, 0xFFFFFFF8u);
         restamp(b);
       },
       {K::Truncated}},
      {"flipped value byte", [](Bytes& b) { b[16 + 2 * 24 + 3] ^= 0x40; }, {K::BadCrc}},
      {"flipped last_day byte", [](Bytes& b) { b[9] ^= 0x01; }, {K::BadCrc}},
      {"value 0.0",
       [](Bytes& b) {
         // Offset 72 is CHF's second value.
         put_f64(b, 16 + 2 * 24 + 8, 0.0);
         restamp(b);
       },
       {K::BadValue}},
      {"negative value",
       [](Bytes& b) {
         // Offset 96 is EUR's second value, after CHF's three values at 64 to 88.
         put_f64(b, 16 + 2 * 24 + 32, -1.0);
         restamp(b);
       },
       {K::BadValue}},
      {"NaN value",
       [](Bytes& b) {
         put_f64(b, 16 + 2 * 24, std::nan(""));
         restamp(b);
       },
       {K::BadValue}},
      {"infinite value",
       [](Bytes& b) {
         put_f64(b, 16 + 2 * 24, INFINITY);
         restamp(b);
       },
       {K::BadValue}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh encoding, so one crafted defect never leaks into the next
    // case.
    Bytes b = encode_fx_table(small_table());
    c.craft(b);
    const auto parsed = parse_fx_table(b);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.expected) << to_string(parsed.error());
  }
}

TEST(FxTableFile, ValueBlockMayEndExactlyAtTheTrailer) {
  // One series whose block is placed after a gap so that it ends at size - 4.
  Bytes b(16 + 24 + 8 + 16 + 4, 0);
  // Hand-built file: version 1, last_day 0, one JPY entry whose flag and reserved word stay zero.
  // Its block starts at 48, leaving an 8-byte gap after the directory's end at 40, and the gap is
  // accepted.
  std::memcpy(b.data(), "ZFX1", 4);
  put_u32(b, 4, 1);
  put_u32(b, 12, 1);
  std::memcpy(&b[16], "JPY", 3);
  put_u32(b, 16 + 8, 2);             // two values
  put_u32(b, 16 + 12, 16 + 24 + 8);  // ends at 16 + 24 + 8 + 16 = size - 4
  put_f64(b, 16 + 24 + 8, 150.0);
  put_f64(b, 16 + 24 + 16, 151.0);
  restamp(b);
  const auto ok = parse_fx_table(b);
  ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
  EXPECT_EQ(ok->series[0].values, (std::vector<double>{150.0, 151.0}));

  // The block now spans 49 to 65 and runs one byte into the trailer at 64.
  put_u32(b, 16 + 12, 16 + 24 + 9);  // one byte further
  restamp(b);
  const auto late = parse_fx_table(b);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, FxTableErrorKind::Truncated);
}

TEST(FxTableFile, NoTruncationOfAValidFileIsAccepted) {
  const Bytes full = encode_fx_table(small_table());
  // Every proper prefix, from empty up to 107 bytes, must be refused, including the 20-byte one,
  // whose header still claims two series.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto parsed = parse_fx_table(std::span(full).first(n));
    ASSERT_FALSE(parsed.has_value()) << n;
  }
}

TEST(FxTableFile, ErrorDisplayForms) {
  using K = FxTableErrorKind;
  EXPECT_EQ(to_string({K::Truncated}), "Truncated");
  EXPECT_EQ(to_string({K::BadMagic}), "BadMagic");
  EXPECT_EQ(to_string({K::BadVersion, 7}), "BadVersion(7)");
  EXPECT_EQ(to_string({K::BadCrc}), "BadCrc");
  EXPECT_EQ(to_string({K::BadDirectory}), "BadDirectory");
  EXPECT_EQ(to_string({K::BadValue}), "BadValue");
}

TEST(FxRateOnDay, AnswersThirtyOneDaysBeyondEachEdge) {
  FxRateTable t;
  // 8592 values from day 12176 make the last day 20767. Each day's rate rises by 0.001, so
  // neighbouring days give distinguishable answers.
  std::vector<double> jpy(8592);
  for (std::size_t i = 0; i < jpy.size(); ++i) jpy[i] = 100.0 + static_cast<double>(i) / 1000.0;
  // last_day is left at 0 in this table.
  t.series.push_back(series("CHF", 12176, {0.9}));
  t.series.push_back(series("JPY", 12176, jpy));
  t.series.push_back(series("NOK", 12268, {10.0}));
  // The first value answers for up to 31 days before the first day (12176 - 31 = 12145), and the
  // last value answers for up to 31 days after the last day (20798). One more day on either side
  // gives nothing. USD is 1.0 on any day without a series. Codes must match exactly, in length and
  // case.
  const struct {
    std::string_view code;
    std::uint32_t day;
    std::optional<double> rate;
  } cases[] = {
      {"JPY", 12176, jpy.front()},
      {"JPY", 12177, jpy[1]},
      {"JPY", 12145, jpy.front()},
      {"JPY", 12144, std::nullopt},
      {"JPY", 20767, jpy.back()},
      {"JPY", 20798, jpy.back()},
      {"JPY", 20799, std::nullopt},
      {"JPY", 0, std::nullopt},
      {"JPY", UINT32_MAX, std::nullopt},
      {"USD", 5, 1.0},
      {"CHF", 12176, 0.9},
      {"NOK", 12299, 10.0},
      {"NOK", 12300, std::nullopt},
      {"SEK", 12176, std::nullopt},
      {"JP", 12176, std::nullopt},
      {"jpy", 12176, std::nullopt},
      {"JPYX", 12176, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " day " << c.day);
    EXPECT_EQ(fx_rate_on_day(t, c.code, c.day), c.rate);
  }
}

// Used only with symbols that are present in the catalogue.
InstrumentSpec spec_of(std::string_view symbol) {
  return *find_instrument(symbol);
}

TEST(DatedUsdRate, UsesThePreviousDaysRatesOfTheNonUsdLegs) {
  FxRateTable t;
  // Both series start at day 0, so a value's index equals its day.
  t.series.push_back(series("EUR", 0, {0.5, 0.8, 0.9}));
  t.series.push_back(series("GBP", 0, {0.25, 0.75, 0.7}));
  constexpr std::int64_t kDay = velmora::common::kMsPerDay;

  // Day 2 uses day 1's rates: GBP 0.75 -> 1/0.75 USD per GBP, EUR 0.8 -> 1.25.
  const DatedUsdRate eurgbp = dated_usd_rate(spec_of("EURGBP"), t, 2 * kDay + 5);
  EXPECT_EQ(eurgbp.quote_factor, 1.0 / 0.75);
  EXPECT_EQ(eurgbp.base_rate, 1.0 / 0.8);

  // The first hour of 1970 and any earlier time look up day 0.
  EXPECT_EQ(dated_usd_rate(spec_of("EURGBP"), t, 3'600'000).quote_factor, 4.0);
  // -1 ms falls on day 0 and kDay on day 1. Taking the previous day clamps both to day 0, so GBP's
  // 0.25 gives 1 / 0.25 = 4.0.
  EXPECT_EQ(dated_usd_rate(spec_of("EURGBP"), t, -1).quote_factor, 4.0);
  EXPECT_EQ(dated_usd_rate(spec_of("EURGBP"), t, kDay).quote_factor, 4.0);

  // A pair with a USD leg gets nothing; a metal gets its quote factor but no base rate.
  EXPECT_EQ(dated_usd_rate(spec_of("EURUSD"), t, 2 * kDay), DatedUsdRate{});
  EXPECT_EQ(dated_usd_rate(spec_of("USDJPY"), t, 2 * kDay), DatedUsdRate{});
  const DatedUsdRate xaueur = dated_usd_rate(spec_of("XAUEUR"), t, 2 * kDay);
  EXPECT_EQ(xaueur.quote_factor, 1.25);
  EXPECT_EQ(xaueur.base_rate, std::nullopt);

  // The base is looked up even when the quote currency is not in the table.
  const DatedUsdRate eursek = dated_usd_rate(spec_of("EURSEK"), t, 2 * kDay);
  EXPECT_EQ(eursek.quote_factor, std::nullopt);
  EXPECT_EQ(eursek.base_rate, 1.25);

  // Far beyond the series (and beyond u32 days) nothing is found.
  EXPECT_EQ(dated_usd_rate(spec_of("EURGBP"), t, std::numeric_limits<std::int64_t>::max()),
            DatedUsdRate{});
}

TEST(DatedUsdRate, DropsAQuotientThatIsNotUsable) {
  FxRateTable t;
  t.series.push_back(series("EUR", 0, {1.0}));
  // EUR at 1.0 still yields a base rate of 1 / 1.0, which shows the two legs are judged
  // separately.
  t.series.push_back(series("GBP", 0, {std::numeric_limits<double>::denorm_min()}));
  // 1 / smallest subnormal is infinite: no factor rather than an infinite one.
  EXPECT_EQ(dated_usd_rate(spec_of("EURGBP"), t, 0).quote_factor, std::nullopt);
  EXPECT_EQ(dated_usd_rate(spec_of("EURGBP"), t, 0).base_rate, 1.0);
}

// Mid-June of the given year, as milliseconds since 1970.
std::int64_t ms_in_year(std::int64_t year) {
  return velmora::common::days_from_civil(year, 6, 15) * velmora::common::kMsPerDay;
}

TEST(AnchoredUsdRate, InterpolatesBetweenYearlyAnchors) {
  const struct {
    std::string_view code;
    std::int64_t year;
    double expected;
  } cases[] = {
      {"eur", 2018, 1.128},     {"EUR", 2023, 1.095},    {"EUR", 2025, 1.17},
      {"EUR", 2015, 1.11},      {"EUR", 1969, 1.11},     {"EUR", 2020, 1.14},
      {" gbp ", 2024, 1.30},    {"GBP", 2030, 1.35},     {"AUD", 2016, 0.738},
      {"NZD", 2022, 0.625},     {"USD", 2019, 1.0},      {"CAD", 2010, 1 / 1.28},
      {"CAD", 2022, 1 / 1.35},  {"CAD", 2025, 1 / 1.44}, {"CHF", 2024, 1 / 0.88},
      {"CHF", 2018, 1 / 0.948},
  };
  // Codes are trimmed and case-folded ("eur", " gbp "). Years before the first anchor clamp to it
  // (1969 and 2015 give 1.11), and years after the last anchor clamp to it (2025 and 2030). CAD
  // and CHF expect the reciprocal of a per-USD figure.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.year);
    const auto r = anchored_usd_rate(c.code, ms_in_year(c.year));
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(*r, c.expected, 1e-12);
  }
  // The last instant of 2024 still interpolates; the first of 2025 is the clamp.
  const std::int64_t start_2025 =
      velmora::common::days_from_civil(2025, 1, 1) * velmora::common::kMsPerDay;
  EXPECT_NEAR(*anchored_usd_rate("EUR", start_2025 - 1), 1.08, 1e-12);
  EXPECT_EQ(*anchored_usd_rate("EUR", start_2025), 1.17);
}

TEST(AnchoredUsdRate, RefusesCurrenciesWithoutAnchors) {
  // A code that is the wrong length, empty, a metal or simply unknown yields INVALID_ANCHOR_RATE.
  for (std::string_view code : {"SEK", "JPY", "EURO", "", "EU", "XAU"}) {
    SCOPED_TRACE(code);
    const auto r = anchored_usd_rate(code, ms_in_year(2020));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineErrorCode::INVALID_ANCHOR_RATE);
  }
}

TEST(ClampedDay, ClampsIntoUnsigned32Bits) {
  EXPECT_EQ(clamped_day_of_ms(-1), 0u);
  EXPECT_EQ(clamped_day_of_ms(0), 0u);
  EXPECT_EQ(clamped_day_of_ms(velmora::common::kMsPerDay), 1u);
  // The day count for the largest int64 millisecond value exceeds 32 bits and saturates at
  // UINT32_MAX rather than wrapping.
  EXPECT_EQ(clamped_day_of_ms(std::numeric_limits<std::int64_t>::max()), UINT32_MAX);
}

}  // namespace
}  // namespace zelk::core
