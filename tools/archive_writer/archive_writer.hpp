#pragma once
// Writes tick archives for fixtures and benchmarks: valid version-2 files from tick lists with
// free flag choices, and, through explicit overrides, every kind of malformed file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::archive_writer {

inline constexpr std::uint32_t kMagic = 0x5A454C4B;
inline constexpr std::uint32_t kLastDay = 47846;

// One tick as stored: whole seconds and prices in points.
struct WriterTick {
  std::uint32_t second = 0;
  std::int32_t bid_points = 0;
  std::int32_t ask_points = 0;
};

enum class FlagStyle {
  Minimal,     // only the prices that changed (bid alone when neither did)
  AlwaysBoth,  // both prices on every entry
};

// Low-level stream building for hand-made (also malformed) streams.
class StreamBuilder {
 public:
  StreamBuilder& flag(std::uint8_t f);
  StreamBuilder& varint(std::int64_t value);  // zigzag LEB128
  StreamBuilder& raw(std::initializer_list<std::uint8_t> bytes);
  // One entry: flag then the given deltas (seconds delta first for new-second flags).
  StreamBuilder& entry(std::uint8_t f, std::initializer_list<std::int64_t> deltas);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> encode_zigzag_varint(std::int64_t value);

// The tick stream of one day; every tick becomes one entry.
std::vector<std::uint8_t> encode_tick_stream(std::span<const WriterTick> ticks,
                                             FlagStyle style = FlagStyle::Minimal);

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> raw, int level = 6);

// Header fields written into a block; unset fields take the true values.
struct BlockOptions {
  int level = 6;
  std::optional<std::uint32_t> raw_len;
  std::optional<std::uint32_t> comp_len;
  std::optional<std::uint32_t> tick_count;
  std::optional<std::uint32_t> crc32;
  std::size_t cut_payload = 0;                       // bytes removed from the end of the payload
  std::optional<std::vector<std::uint8_t>> payload;  // replaces the compressed stream

  // Chainable setters for one-line fixtures.
  static BlockOptions with_raw_len(std::uint32_t v) { return set(&BlockOptions::raw_len, v); }
  static BlockOptions with_comp_len(std::uint32_t v) { return set(&BlockOptions::comp_len, v); }
  static BlockOptions with_tick_count(std::uint32_t v) { return set(&BlockOptions::tick_count, v); }
  static BlockOptions with_crc32(std::uint32_t v) { return set(&BlockOptions::crc32, v); }
  static BlockOptions with_cut_payload(std::size_t n) {
    BlockOptions o;
    o.cut_payload = n;
    return o;
  }
  static BlockOptions with_payload(std::vector<std::uint8_t> bytes) {
    BlockOptions o;
    o.payload = std::move(bytes);
    return o;
  }

 private:
  static BlockOptions set(std::optional<std::uint32_t> BlockOptions::*field, std::uint32_t v) {
    BlockOptions o;
    o.*field = v;
    return o;
  }
};

// 16-byte header plus payload.
std::vector<std::uint8_t> build_day_block(std::span<const std::uint8_t> raw_stream,
                                          std::uint32_t tick_count,
                                          const BlockOptions& options = {});

struct ArchiveSpec {
  std::uint32_t magic = kMagic;
  std::uint32_t start_day = 1;
  std::uint32_t end_day = 1;
  std::uint32_t digits = 5;
  std::uint32_t version = 2;
  bool reserve_full_table = true;                             // false: table only through end_day
  std::optional<std::uint64_t> table_slots;                   // explicit table length
  std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;  // day -> block, in day order
  std::map<std::uint32_t, std::uint64_t> slot_overrides;      // written after the layout
  std::vector<std::uint8_t> trailing;                         // appended after the blocks
  std::optional<std::uint64_t> truncate_to;                   // final length cut
};

// Byte offset of a day's slot in a file built from `spec`.
std::uint64_t slot_offset(const ArchiveSpec& spec, std::uint32_t day);
// Offset at which the first block lands.
std::uint64_t payload_start(const ArchiveSpec& spec);

std::vector<std::uint8_t> build_archive(const ArchiveSpec& spec);

// A valid archive from ticks: grouped by UTC day, start and end from the ticks unless given.
struct TickArchiveOptions {
  std::uint32_t digits = 5;
  FlagStyle style = FlagStyle::Minimal;
  int level = 6;
  std::optional<std::uint32_t> start_day;
  std::optional<std::uint32_t> end_day;
  bool reserve_full_table = true;
};
ArchiveSpec spec_from_ticks(std::span<const WriterTick> ticks, const TickArchiveOptions& options);
std::vector<std::uint8_t> archive_from_ticks(std::span<const WriterTick> ticks,
                                             const TickArchiveOptions& options = {});

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes);

// Price in points for `digits` (rounded to the nearest point).
std::int32_t to_points(double price, std::uint32_t digits);

// FX-like ticks of one day: a random walk around `base_points`, spreads of 1 to 20 points,
// several ticks in some seconds, the times spread over the day.
std::vector<WriterTick> synthetic_fx_day(std::uint32_t day, std::size_t ticks, std::uint64_t seed,
                                         std::int32_t base_points = 110'000);

// Reads "second,bid,ask" lines (prices as decimals); blank lines and lines starting with '#'
// are skipped. The error names the line.
std::expected<std::vector<WriterTick>, std::string> parse_tick_csv(std::string_view text,
                                                                   std::uint32_t digits);

}  // namespace velmora::archive_writer
