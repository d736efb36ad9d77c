// fx_table_gen CSV OUT: writes the FX-rate table image built from a daily USD-to-XXX CSV.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "common/days.hpp"
#include "common/files.hpp"
#include "fx_csv.hpp"
#include "zelk_core/fx_table.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: fx_table_gen USD_TO_XXX_BY_DAY.csv OUT.bin\n");
    return 2;
  }
  // Reads at most 256 MiB (256 << 20 bytes) of CSV.
  const auto csv = velmora::common::read_file(argv[1], 256ull << 20);
  if (!csv) {
    fmt::print(stderr, "cannot read {}: {}\n", argv[1], csv.error());
    return 1;
  }
  const std::string text(csv->begin(), csv->end());
  const auto table = velmora::tools::fx_table_from_csv(text, velmora::tools::builtin_fx_plan());
  if (!table) {
    fmt::print(stderr, "{}: {}\n", argv[1], table.error());
    return 1;
  }
  const std::vector<std::uint8_t> bytes = zelk::core::encode_fx_table(*table);
  // Decodes the encoded bytes and compares them with the built table before anything is written,
  // so a table that does not survive a round trip never reaches the output file.
  const auto check = zelk::core::parse_fx_table(bytes);
  // A decode error is reported through to_string; a decode that succeeds with unequal contents is
  // reported as "different values".
  if (!check || *check != *table) {
    fmt::print(stderr, "the written table does not read back ({})\n",
               check ? "different values" : zelk::core::to_string(check.error()));
    return 1;
  }
  if (auto written = velmora::common::atomic_write_file(argv[2], bytes); !written) {
    fmt::print(stderr, "cannot write {}: {}\n", argv[2], written.error());
    return 1;
  }
  // The summary is printed only after a successful write, with each day number also shown as a
  // formatted date.
  fmt::print("{}: {} bytes, last_day {} ({})\n", argv[2], bytes.size(), table->last_day,
             velmora::common::format_date(table->last_day));
  for (const auto& s : table->series) {
    fmt::print("  {} first {} ({}) values {} flag {}\n", s.code, s.first_day,
               velmora::common::format_date(s.first_day), s.values.size(), s.flag);
  }
  return 0;
}
