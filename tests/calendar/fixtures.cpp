/*
 * Builds calendar test inputs at run time: event payloads, whole-file reads and writes, gzip
 * members, server master texts, their manifests and binary record files. deflate_gzip is the one
 * compressor. gzip and gzip_zeros differ only in the callback that feeds it, and an empty piece
 * from that callback ends the stream. The binary records are written as little-endian words and
 * strings prefixed by a length byte.
 */
#include "fixtures.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "calendar/hashes.hpp"

namespace velmora::calendar::testing {

// time is time_msc divided by 1000, truncating toward zero: 1'700'000'000'123 gives 1'700'000'000,
// and -1'500 gives -1, not -2.
CalendarEventPayload event(std::uint64_t id, std::int64_t time_msc, std::string currency,
                           std::int32_t impact, std::string name, std::string actual,
                           std::string forecast, std::string previous) {
  return CalendarEventPayload{.id = id,
                              .time = time_msc / 1000,
                              .time_msc = time_msc,
                              .currency = std::move(currency),
                              .impact = impact,
                              .name = std::move(name),
                              .actual = std::move(actual),
                              .forecast = std::move(forecast),
                              .previous = std::move(previous)};
}

std::string read_text(const std::filesystem::path& path) {
  // Binary mode hands back the bytes exactly as stored. If the file cannot be opened, nothing is
  // copied and the result is empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  // trunc drops any earlier content. Empty text leaves a zero-length file, which the size-limit
  // test then grows sparsely.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  // Each char is converted to one uint8_t, so bytes above 0x7F keep their bit pattern.
  return {text.begin(), text.end()};
}

namespace {

// Deflates what `feed` hands out (an empty piece ends the input) into one gzip member.
std::vector<std::uint8_t> deflate_gzip(const std::function<std::string_view()>& feed) {
  // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  z_stream zs{};
  // A windowBits of 16 + MAX_WBITS makes zlib write a gzip header and trailer rather than the zlib
  // wrapper.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::vector<std::uint8_t> out;
  // A 64 KiB stack buffer, reused for every deflate call. Only its filled part is copied out.
  std::uint8_t buf[65536];
  for (;;) {
    const std::string_view piece = feed();
    // zlib's next_in is not const. deflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    // Only the empty piece finishes the stream, so the gzip trailer is written exactly once.
    const int flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    int code = Z_OK;
    // Drains until a call leaves room in the buffer, which means the input was taken. On finish it
    // also waits for Z_STREAM_END. With 70,000 bytes pending, the first pass fills 65,536 and
    // loops, and the second writes the rest.
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      code = deflate(&zs, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (zs.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
    // The loop ends after the finishing pass. feed is never called again.
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&zs);
  return out;
}

}  // namespace

// Hands out data on the first call and an empty view on the second. Empty data ends the stream at
// once, which still gives a valid gzip member.
std::vector<std::uint8_t> gzip(std::string_view data) {
  bool given = false;
  return deflate_gzip([&]() -> std::string_view {
    if (given) return {};
    given = true;
    return data.empty() ? std::string_view() : data;
  });
}

// Feeds zeros from one shared 1 MiB buffer, so memory stays fixed whatever the count. With 2.5 MiB
// it feeds 1 MiB, 1 MiB, 0.5 MiB, then 0, which ends the input.
std::vector<std::uint8_t> gzip_zeros(std::uint64_t zeros) {
  static const std::string kZeros(1 << 20, '\0');
  std::uint64_t left = zeros;
  return deflate_gzip([&]() -> std::string_view {
    // The min is taken in 64 bits before narrowing, so the piece never exceeds the buffer size.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeros.size()));
    left -= n;
    return std::string_view(kZeros).substr(0, n);
  });
}

// Rows are joined by ",\n". A default row i has id ev-i, time 1'600'000'000'000 + i·60'000, USD on
// even i, impact 1 + i%3, and an empty actual when i%5 is 0. For i = 7 that gives EUR, impact 2,
// actual "1.1" and forecast "1.7".
std::string master_json(std::size_t rows, const std::function<std::string(std::size_t)>& tweak) {
  std::string text = "[";
  text.reserve(rows * 130);
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) text += ",\n";
    std::string row = tweak ? tweak(i) : std::string();
    if (row.empty()) {
      row = fmt::format(
          R"({{"id":"ev-{}","time_msc":{},"currency":"{}","impact":{},"name":"Event {}",)"
          R"("actual":"{}","forecast":"1.{}","previous":"0.9"}})",
          i, 1'600'000'000'000 + static_cast<std::int64_t>(i) * 60'000, i % 2 ? "EUR" : "USD",
          1 + i % 3, i, i % 5 == 0 ? "" : "1.1", i % 10);
    }
    text += row;
  }
  text += "]";
  return text;
}

nlohmann::json manifest_for(const std::vector<std::uint8_t>& gz, std::string_view json,
                            std::uint64_t rows, std::string generated_at) {
  // sha256 covers the compressed bytes and json_sha256 the uncompressed text. The three time
  // bounds are fixed whatever the row count.
  return nlohmann::json{{"schema", "zelk-calendar-manifest-1"},
                        {"generated_at", std::move(generated_at)},
                        {"file", "calendar_master.json.gz"},
                        {"bytes", gz.size()},
                        {"sha256", sha256_hex(gz)},
                        {"json_sha256", sha256_hex(json)},
                        {"rows", rows},
                        {"first_time_msc", 1'600'000'000'000},
                        {"last_time_msc", 1'700'000'000'000},
                        {"last_actual_time_msc", 1'650'000'000'000}};
}

// The header is start_day, end_day and a record count. declared lets a file claim more records
// than it holds.
std::vector<std::uint8_t> soft4fx_file(const std::vector<Soft4fxRecord>& records,
                                       std::uint32_t start_day, std::uint32_t end_day,
                                       std::optional<std::uint32_t> declared) {
  std::vector<std::uint8_t> out;
  auto u32 = [&out](std::uint32_t v) {
    // Least significant byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto text = [&out](const std::string& s) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  u32(start_day);
  u32(end_day);
  // Without declared, the count is the number of records written.
  u32(declared.value_or(static_cast<std::uint32_t>(records.size())));
  for (const Soft4fxRecord& r : records) {
    u32(r.time);
    text(r.currency);
    u32(r.impact);
    text(r.title);
    text(r.actual);
    text(r.forecast);
    text(r.previous);
  }
  return out;
}

}  // namespace velmora::calendar::testing
