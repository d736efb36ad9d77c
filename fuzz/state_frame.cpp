// StateFrame text: checkpoint bodies and state answers. A frame that reads must write (compact
// and pretty) to texts that read back to a frame writing the very same text; a refusal names a
// place inside the text; only JSON text may read.
#include "domain/state_frame.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.hpp"
#include "json_support.hpp"

namespace {

using velmora::fuzz::check;
namespace domain = velmora::domain;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::fuzz::as_text(data, size);
  const auto frame = domain::read_state_frame(text);
  if (!frame) {
    velmora::fuzz::check_error_position(text, frame.error());
    return 0;
  }
  check(nlohmann::json::accept(text), "a text that is not JSON read as a frame");

  // Frames are compared by their text: a NaN member (read from null) never equals itself.
  const std::string compact = domain::write_state_frame(*frame);
  const auto again = domain::read_state_frame(compact);
  check(again.has_value(), "compact text of a frame does not read", again ? "" : again.error());
  check(domain::write_state_frame(*again) == compact, "compact text changes on a second pass",
        compact);

  const std::string pretty = domain::write_state_frame_pretty(*frame);
  const auto from_pretty = domain::read_state_frame(pretty);
  check(from_pretty.has_value(), "pretty text of a frame does not read",
        from_pretty ? "" : from_pretty.error());
  check(domain::write_state_frame(*from_pretty) == compact, "pretty text reads to another frame",
        pretty);
  check(nlohmann::json::parse(pretty) == nlohmann::json::parse(compact),
        "pretty and compact texts hold different values");
  return 0;
}
