/*
 * Builds the data the download tests serve and check: archives of synthetic ticks made with the
 * archive writer, their lowercase SHA-256 hex digests, catalogue entries describing those bytes,
 * and the JSON catalogue document that lists them. TraceRecorder installs a trace sink on
 * construction and replaces it with an empty one on destruction. Events reach the recorder through
 * that sink and are read back with lines() or events(). The recorder and its sink share one
 * mutex-guarded list, so events from any thread land in arrival order.
 */
#include "fixtures.hpp"

#include <openssl/evp.h>

#include <mutex>

#include "common/days.hpp"

namespace velmora::download::testing {

// Hashes the whole buffer in one EVP_Digest call, then writes each digest byte as two lowercase
// hex characters, high nibble first, so 0xab becomes "ab" and SHA-256 yields 64 characters.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string date_of(std::uint32_t day) {
  return common::format_date(day);
}

// Concatenates the ticks of each listed day in list order. The start and end days set the
// archive's span independently of which days hold data, so days in the span but not in the list
// carry no ticks.
std::vector<std::uint8_t> make_archive(std::uint32_t start_day, std::uint32_t end_day,
                                       const std::vector<std::uint32_t>& days_with_data,
                                       std::uint32_t digits, std::size_t ticks_per_day) {
  std::vector<aw::WriterTick> ticks;
  for (const std::uint32_t day : days_with_data) {
    const auto one = aw::synthetic_fx_day(day, ticks_per_day, day * 7919ull);
    ticks.insert(ticks.end(), one.begin(), one.end());
  }
  aw::TickArchiveOptions o;
  o.digits = digits;
  o.start_day = start_day;
  o.end_day = end_day;
  return aw::archive_from_ticks(ticks, o);
}

// The size and digest are computed from the given bytes, so a served copy of exactly these bytes
// matches the entry. Format and mtime are fixed strings.
ManifestEntry entry_for(const std::string& symbol, const std::string& file,
                        const std::vector<std::uint8_t>& bytes, std::uint32_t first_day,
                        std::uint32_t last_day) {
  ManifestEntry e;
  e.symbol = symbol;
  e.file = file;
  e.format = "zelk-v2";
  e.bytes = bytes.size();
  e.sha256 = sha256_hex(bytes);
  e.first_day = date_of(first_day);
  e.last_day = date_of(last_day);
  e.mtime_utc = "2024-02-01T00:00:00Z";
  return e;
}

// The optional first and last days are written as JSON null when absent rather than omitted.
nlohmann::json entry_json(const ManifestEntry& e) {
  nlohmann::json j = {{"symbol", e.symbol}, {"file", e.file},     {"format", e.format},
                      {"bytes", e.bytes},   {"sha256", e.sha256}, {"mtime_utc", e.mtime_utc}};
  j["first_day"] = e.first_day ? nlohmann::json(*e.first_day) : nlohmann::json(nullptr);
  j["last_day"] = e.last_day ? nlohmann::json(*e.last_day) : nlohmann::json(nullptr);
  return j;
}

// Entries keep the given order under "archives", beside a fixed schema name, generation time and a
// lag of one day.
nlohmann::json manifest_json(const std::vector<ManifestEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(entry_json(e));
  return {{"schema", "zelk-manifest-1"},
          {"generated_at", "2024-02-01T00:00:00Z"},
          {"lag_days", 1},
          {"archives", list}};
}

// Held by shared_ptr because the sink lambda keeps its own copy, so the state stays alive for as
// long as the sink holds it.
struct TraceRecorder::State {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> lines;
};

TraceRecorder::TraceRecorder() : state_(std::make_shared<State>()) {
  set_trace_sink([s = state_](std::string_view event, std::string_view detail) {
    std::lock_guard lock(s->lock);
    s->lines.emplace_back(std::string(event), std::string(detail));
  });
}

// Installing an empty sink stops events from reaching this recorder's state.
TraceRecorder::~TraceRecorder() {
  set_trace_sink({});
}

// Copies under the lock, so the caller gets a snapshot that later events do not change. Each line
// is the event and its detail joined by one space.
std::vector<std::string> TraceRecorder::lines() const {
  std::lock_guard lock(state_->lock);
  std::vector<std::string> out;
  for (const auto& [e, d] : state_->lines) out.push_back(e + " " + d);
  return out;
}

// Returns only the details, in recorded order. A name that never occurred gives an empty vector.
std::vector<std::string> TraceRecorder::events(const std::string& name) const {
  std::lock_guard lock(state_->lock);
  std::vector<std::string> out;
  for (const auto& [e, d] : state_->lines) {
    if (e == name) out.push_back(d);
  }
  return out;
}

}  // namespace velmora::download::testing
