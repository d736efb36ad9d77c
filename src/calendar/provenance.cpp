/*
 * Reads, checks and stores the workspace's provenance record through its JSON record description,
 * writing through the shared calendar file replacement with its temporary name.
 */
#include "calendar/provenance.hpp"

#include "calendar/event_store.hpp"
#include "common/files.hpp"

namespace velmora::calendar {

namespace {
// A record of one source is a few hundred bytes; anything this large is not ours.
constexpr std::uint64_t kMaxProvenanceBytes = 16 * 1024 * 1024;
}  // namespace

std::expected<CalendarProvenance, std::string> parse_calendar_provenance(std::string_view text) {
  return json::from_text<CalendarProvenance>(text);
}

std::optional<CalendarProvenance> read_calendar_provenance(const std::filesystem::path& workspace) {
  const auto bytes = common::read_file(workspace / kProvenanceFileName, kMaxProvenanceBytes);
  // Any read failure gives no record, and so does a parse fault below; the parser's message is
  // dropped, so callers cannot tell these cases apart.
  if (!bytes) return std::nullopt;
  auto record = parse_calendar_provenance(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<void, std::string> write_calendar_provenance(const std::filesystem::path& workspace,
                                                           const CalendarProvenance& provenance) {
  // The file gets the pretty form; provenance_compact_json gives the one-line form the command
  // answers.
  return replace_calendar_file(workspace, kProvenanceFileName, kProvenanceTempName,
                               json::to_pretty(provenance));
}

std::string provenance_compact_json(const CalendarProvenance& provenance) {
  return json::to_compact(provenance);
}

}  // namespace velmora::calendar
