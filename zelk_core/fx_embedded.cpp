// The built-in FX table, linked in as read-only data straight from the committed file image
// (the path comes from the build: ZELK_FX_TABLE_PATH).
#include <cstddef>
#include <cstdint>
#include <span>

#include "zelk_core/fx_loader.hpp"

#ifndef ZELK_FX_TABLE_PATH
#error "ZELK_FX_TABLE_PATH must name the fx_usd_daily.bin to embed"
#endif

asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl zelk_fx_usd_daily_begin\n"
    ".hidden zelk_fx_usd_daily_begin\n"
    ".globl zelk_fx_usd_daily_end\n"
    ".hidden zelk_fx_usd_daily_end\n"
    ".type zelk_fx_usd_daily_begin, @object\n"
    "zelk_fx_usd_daily_begin:\n"
    ".incbin \"" ZELK_FX_TABLE_PATH
    "\"\n"
    "zelk_fx_usd_daily_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t zelk_fx_usd_daily_begin[];
extern "C" const std::uint8_t zelk_fx_usd_daily_end[];

namespace zelk::core {

std::span<const std::uint8_t> embedded_fx_table_bytes() {
  return {zelk_fx_usd_daily_begin,
          static_cast<std::size_t>(zelk_fx_usd_daily_end - zelk_fx_usd_daily_begin)};
}

}  // namespace zelk::core
