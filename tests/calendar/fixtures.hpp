#pragma once
// Calendar fixtures made at run time: events, store files, gzip members (including a zero-filled
// bomb that is never held whole), server masters of any row count and their manifests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event_store.hpp"

namespace velmora::calendar::testing {

CalendarEventPayload event(std::uint64_t id, std::int64_t time_msc, std::string currency = "USD",
                           std::int32_t impact = 2, std::string name = "Retail Sales",
                           std::string actual = "", std::string forecast = "",
                           std::string previous = "");

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
std::vector<std::uint8_t> bytes_of(std::string_view text);

// One gzip member of `data`.
std::vector<std::uint8_t> gzip(std::string_view data);
// One gzip member of `zeros` zero bytes, deflated piece by piece.
std::vector<std::uint8_t> gzip_zeros(std::uint64_t zeros);

// A server master of `rows` rows {"id": "ev-N", "time_msc": ..., ...}, all valid and distinct;
// `tweak` may replace the text of row N (return empty to keep it).
std::string master_json(std::size_t rows,
                        const std::function<std::string(std::size_t)>& tweak = {});

// The manifest of a gzip master and its JSON text, with the digests computed.
nlohmann::json manifest_for(const std::vector<std::uint8_t>& gz, std::string_view json,
                            std::uint64_t rows, std::string generated_at = "2025-03-14T09:30:00Z");

// A Soft4FX file: header then records as given.
struct Soft4fxRecord {
  std::uint32_t time = 0;
  std::string currency;
  std::uint32_t impact = 1;
  std::string title, actual, forecast, previous;
};
std::vector<std::uint8_t> soft4fx_file(const std::vector<Soft4fxRecord>& records,
                                       std::uint32_t start_day = 19000,
                                       std::uint32_t end_day = 19100,
                                       std::optional<std::uint32_t> declared = {});

}  // namespace velmora::calendar::testing
