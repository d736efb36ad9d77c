// The link's endpoint file as the bridge library reads it (from a folder another program could
// write to): any bytes. Nothing may crash; what is accepted is written back in the same form and
// read again to the same endpoint, with a port that can be connected to.
#include "protocol/link_endpoint.hpp"

#include <cstdint>

#include "fuzz_support.hpp"

namespace proto = velmora::protocol;
using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto endpoint = proto::parse_endpoint(velmora::fuzz::as_text(data, size));
  if (!endpoint) return 0;
  check(size <= proto::kEndpointFileMaxBytes, "an endpoint longer than the bound was accepted");
  check(endpoint->port != 0, "port 0 was accepted");
  const std::string written = proto::format_endpoint(*endpoint);
  const auto again = proto::parse_endpoint(written);
  check(again.has_value(), "a written endpoint does not read back", written);
  check(again->port == endpoint->port && again->secret == endpoint->secret,
        "a written endpoint reads back different", written);
  return 0;
}
