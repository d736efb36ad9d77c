#pragma once
// CRC-32 with the ISO-HDLC polynomial (zlib's crc32), used by archive blocks and the FX table.
#include <cstdint>
#include <span>

namespace velmora::common {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// Continues a running CRC (start from 0).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace velmora::common
