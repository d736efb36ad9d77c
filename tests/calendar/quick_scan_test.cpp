// The quick readers of the store and of the server master against the full readers they stand
// in for: on the written forms, on hand-made odd forms, on every prefix of a small document and on
// every single-byte change of it, both give the same events or the same error text.
#include "calendar/quick_scan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "calendar/canonical.hpp"
#include "calendar/event_store.hpp"
#include "fixtures.hpp"

namespace velmora::calendar {
namespace {

using testing::event;

constexpr std::int64_t kT = 1'700'000'000'000;

// Bytes that start or end tokens, or break them.
constexpr char kProbes[] = {'"',  '\\', ',',    ':',    '{',    '}',    '[', ']',
                            '0',  '9',  '-',    '.',    'e',    'n',    't', ' ',
                            '\n', 'x',  '\x01', '\x7f', '\xc3', '\xff', '\0'};

// `text` itself, each of its prefixes, and each of it with one byte replaced by each probe.
std::vector<std::string> variants(const std::string& text) {
  std::vector<std::string> out{text};
  for (std::size_t n = 0; n < text.size(); ++n) out.push_back(text.substr(0, n));
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const char probe : kProbes) {
      if (text[i] == probe) continue;
      std::string changed = text;
      changed[i] = probe;
      out.push_back(std::move(changed));
    }
  }
  return out;
}

template <class T>
void expect_same(const std::expected<T, std::string>& quick,
                 const std::expected<T, std::string>& full, const std::string& text) {
  ASSERT_EQ(quick.has_value(), full.has_value()) << text;
  if (full) {
    EXPECT_TRUE(*quick == *full) << text;
  } else {
    EXPECT_EQ(quick.error(), full.error()) << text;
  }
}

std::expected<std::pair<std::vector<CalendarEventPayload>, std::size_t>, std::string> flat(
    std::expected<CanonicalCalendar, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(r->events), r->items};
}

const std::vector<CalendarEventPayload> kEvents = {
    event(1, kT, "USD", 2, "CPI \"core\" y/y", "3.1%", "", "2.9%"),
    event(18446744073709551615ULL, kT + 60'000, "EUR", 3, "Índice de Preços \\ tab\there", "-0.2",
          "1.5K",
          "\xe2\x82\xac"
          "12B"),
    event(3, 1'600'000'000'123, "JPY", 1, "Line\nbreak"),
};

// The filter of the filtered reads, and the full read with the same filter applied after it.
bool keep(const void*, std::int64_t time_msc, std::string_view currency) {
  return time_msc >= kT && currency != "JPY";
}

std::expected<std::vector<CalendarEventPayload>, std::string> filtered(const std::string& text) {
  auto all = read_calendar_store_fully(text);
  if (all)
    std::erase_if(*all, [](const auto& e) { return !keep(nullptr, e.time_msc, e.currency); });
  return all;
}

TEST(QuickCalendarRead, TheStoreReadsExactlyAsTheFullReaderReadsIt) {
  const std::string written = encode_calendar_store(kEvents);
  // The written form is the quick reader's own: it reads it without the full reader's help.
  std::vector<CalendarEventPayload> rows;
  ASSERT_TRUE(quick::scan_store(written, [&rows](const quick::StoreRow& r) {
    rows.push_back(CalendarEventPayload{r.id, r.time, r.time_msc, std::string(r.currency), r.impact,
                                        std::string(r.name), std::string(r.actual),
                                        std::string(r.forecast), std::string(r.previous)});
  }));
  EXPECT_EQ(rows, kEvents);

  const std::string one =
      R"({"id":1,"time":1700000000,"time_msc":1700000000000,"currency":"USD","impact":2,)"
      R"("name":"n","actual":"","forecast":"","previous":""})";
  // Forms it leaves to the full reader, valid or not; the answer is the full reader's each time.
  const std::vector<std::string> odd = {
      "[]",
      " [ ] ",
      "[" + one + "," + one + "]",
      "[" + one.substr(0, one.size() - 1) + R"(,"extra":[1,{"a":null}]})" + "]",  // unknown key
      R"([{"id":1,"time":-1,"time_msc":-1000,"currency":"\u00e9","impact":-2147483648,)"
      R"("name":"\ud83d\ude00","actual":"\/","forecast":"\b\f\r","previous":""}])",
      "[" + one + "]\n\t ",
      "[" + one + "] x",
      "[" + one + ",]",
      "{}",
      "",
      "[1]",
      "[[]]",
      R"([{"id":-0,"time":1,"time_msc":1,"currency":"","impact":1,"name":"","actual":"",)"
      R"("forecast":"","previous":""}])",
      R"([{"id":18446744073709551616,"time":1,"time_msc":1,"currency":"","impact":1,"name":"",)"
      R"("actual":"","forecast":"","previous":""}])",
      R"([{"id":1,"time":9223372036854775808,"time_msc":-9223372036854775808,"currency":"",)"
      R"("impact":2147483648,"name":"","actual":"","forecast":"","previous":""}])",
      R"([{"id":1,"time":1e3,"time_msc":1,"currency":"","impact":1,"name":"","actual":"",)"
      R"("forecast":"","previous":""}])",
  };
  for (const std::string& text : odd) {
    expect_same(read_calendar_store(text), read_calendar_store_fully(text), text);
  }
  for (const std::string& text : variants(encode_calendar_store(std::vector{kEvents[0]}))) {
    expect_same(read_calendar_store(text), read_calendar_store_fully(text), text);
  }
}

TEST(QuickCalendarRead, AFilteredStoreReadKeepsWhatTheFilterKeepsOfTheFullRead) {
  const std::string written = encode_calendar_store(kEvents);
  const auto kept = read_calendar_store(written, keep, nullptr);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (std::vector{kEvents[0], kEvents[1]}));
  // A fault after the kept events still fails the whole read.
  for (const std::string& text : variants(encode_calendar_store(kEvents))) {
    expect_same(read_calendar_store(text, keep, nullptr), filtered(text), text);
  }
}

TEST(QuickCalendarRead, TheMasterReadsExactlyAsTheFullReaderReadsIt) {
  const std::string rows =
      R"([{"id":"a","time_msc":1700000000000,"currency":" usd ","impact":2,"name":" CPI ",)"
      R"("actual":250,"forecast":-3,"previous":1.5e3,"revised":null},)"
      "\n"
      R"( {"id":" a ","time_msc":1700000060000,"impact":1,"name":"dup"},)"
      R"({"name":"x \"q\" \\ \/ \t y","impact":3,"id":"b","time_msc":1600000000000,)"
      R"("actual":2.0,"forecast":true,"previous":false,"revised":"0.1%","currency":"eur"},)"
      R"({"id":"c","time_msc":1650000000000,"currency":"GBP","impact":2,"name":"Índice",)"
      R"("actual":null,"forecast":"","previous":0.000001}])";
  // The common form, figures of every kind and escapes included, is the quick reader's own.
  std::size_t seen = 0;
  ASSERT_TRUE(quick::scan_master(rows, [&seen](const quick::MasterRow&) { ++seen; }));
  EXPECT_EQ(seen, 4u);
  const auto parsed = parse_canonical_calendar(rows);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->events.size(), 3u);
  EXPECT_EQ(parsed->events[0].actual, "2");
  EXPECT_EQ(parsed->events[0].name, "x \"q\" \\ / \t y");
  EXPECT_EQ(parsed->events[2].previous, "1500");
  EXPECT_EQ(parsed->events[2].forecast, "-3");
  EXPECT_EQ(parsed->events[1].previous, "0.000001");

  const std::vector<std::string> odd = {
      "[]",
      R"([{"id":"a","time_msc":1,"impact":1,"name":"\u00e9"}])",
      R"([{"id":"a","time_msc":1,"impact":1,"other":{"x":[1,2]}}])",
      R"([{"id":"a","time_msc":1,"impact":1,"actual":[1]}])",
      R"([{"id":"a","time_msc":1,"impact":1,"actual":-0}])",
      R"([{"id":"a","time_msc":1,"impact":1,"actual":1e400}])",
      R"([{"id":"a","time_msc":1,"impact":1,"actual":1e-400}])",
      R"([{"id":"a","time_msc":1,"impact":1,"actual":99999999999999999999}])",
      R"([{"id":"a","time_msc":1,"impact":1,"revised":{}}])",
      R"([{"id":null,"time_msc":1,"impact":1}])",
      R"([{"id":"a","time_msc":"1","impact":1}])",
      R"([{"id":"a","impact":1}])",
      R"([{"id":"a","time_msc":1,"impact":1,"impact":2}])",
      R"([{"id":7,"time_msc":1,"impact":1}])",
      "\xef\xbb\xbf[]",
  };
  for (const std::string& text : odd) {
    expect_same(flat(parse_canonical_calendar(text)), flat(parse_canonical_calendar_fully(text)),
                text);
  }
  const std::string small =
      R"([{"id":"a","time_msc":1700000000000,"currency":"usd","impact":2,"name":"n",)"
      R"("actual":1.5,"forecast":7,"previous":null,"revised":"r"}])";
  for (const std::string& text : variants(small)) {
    expect_same(flat(parse_canonical_calendar(text)), flat(parse_canonical_calendar_fully(text)),
                text);
  }
}

TEST(QuickCalendarRead, ALargeMasterAndStoreReadAsTheFullReadersReadThem) {
  const std::string master = testing::master_json(3000);
  const auto quick_master = parse_canonical_calendar(master);
  expect_same(flat(parse_canonical_calendar(master)), flat(parse_canonical_calendar_fully(master)),
              "master");
  ASSERT_TRUE(quick_master.has_value());
  ASSERT_EQ(quick_master->events.size(), 3000u);
  const std::string store = encode_calendar_store(quick_master->events);
  expect_same(read_calendar_store(store), read_calendar_store_fully(store), "store");
}

// A master whose strings hold what looks like the start of a row, with an escaped id, a repeated
// id and a dropped row that still claims its id; `rows` tells where each row's brace is.
struct TrickyMaster {
  std::string text;
  std::vector<std::size_t> rows;
};

TrickyMaster tricky_master(bool pretty) {
  const std::vector<std::string> rows = {
      R"({"id":"a","time_msc":1700000000000,"currency":"usd","impact":2,"name":"x},{\"id\":\"z\"","actual":1.5})",
      R"({"id":"b","time_msc":1700000060000,"currency":"EUR","impact":3,"name":"y}, {w","forecast":7})",
      R"({"id":"c","time_msc":0,"currency":"GBP","impact":1,"name":"dropped, claims c"})",
      R"({"id":"e\"q","time_msc":1600000000000,"currency":"JPY","impact":1,"name":"}\n,\n{"})",
      R"({"id":" a ","time_msc":1700000120000,"currency":"USD","impact":1,"name":"repeats a"})",
      R"({"id":"c","time_msc":1700000180000,"currency":"USD","impact":1,"name":"c was claimed"})",
      R"({"name":"last","id":"f","impact":2,"time_msc":1650000000000,"revised":null,"currency":"CHF"})",
  };
  TrickyMaster m;
  m.text = pretty ? "[\n  " : "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) m.text += pretty ? ",\n  " : ",";
    m.rows.push_back(m.text.size());
    m.text += rows[i];
  }
  m.text += pretty ? "\n]" : "]";
  return m;
}

struct OwnedRow {
  std::string id;
  std::int64_t time_msc;
  std::string name, actual, forecast;
  friend bool operator==(const OwnedRow&, const OwnedRow&) = default;
};

// The rows `scan_master_part` hands over for [from, to), or none when it refuses the part.
std::optional<std::vector<OwnedRow>> part_rows(std::string_view text, std::size_t from,
                                               std::size_t to) {
  std::vector<OwnedRow> rows;
  if (!quick::scan_master_part(text, from, to, [&rows](const quick::MasterRow& r) {
        rows.push_back({std::string(r.id), r.time_msc, std::string(r.name), std::string(r.actual),
                        std::string(r.forecast)});
      })) {
    return std::nullopt;
  }
  return rows;
}

// Two parts read as the whole exactly when the cut is a row's brace; a cut anywhere else, even
// on a brace inside a string that follows "}," like a row's, is refused by one of the parts.
TEST(QuickCalendarRead, MasterPartsReadAsTheWholeOnlyWhenCutAtARow) {
  for (const bool pretty : {false, true}) {
    const TrickyMaster m = tricky_master(pretty);
    const auto whole = part_rows(m.text, 0, m.text.size());
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->size(), m.rows.size());
    for (std::size_t cut = 1; cut < m.text.size(); ++cut) {
      const auto first = part_rows(m.text, 0, cut);
      const auto second = part_rows(m.text, cut, m.text.size());
      const bool at_row = std::ranges::find(m.rows, cut) != m.rows.end() && cut != m.rows[0];
      ASSERT_EQ(first.has_value() && second.has_value(), at_row) << pretty << " cut " << cut;
      if (!at_row) continue;
      std::vector<OwnedRow> joined = *first;
      joined.insert(joined.end(), second->begin(), second->end());
      EXPECT_EQ(joined, *whole) << pretty << " cut " << cut;
    }
    // The proposals skip braces that follow no "}," and find each row after the first.
    for (std::size_t i = 1; i < m.rows.size(); ++i) {
      EXPECT_LE(quick::next_row_start(m.text, m.rows[i - 1] + 1), m.rows[i]);
      EXPECT_EQ(quick::next_row_start(m.text, m.rows[i]), m.rows[i]);
    }
    EXPECT_EQ(quick::next_row_start(m.text, m.rows.back() + 1), m.text.size());
  }
}

// Wherever a master is cut, into two parts or three, the answer is the whole read's: the same
// events, the same row count, the same dropped rows and repeated ids. (Every cut of the compact
// form; the pretty one, whose rows lie further apart, at every third byte.)
TEST(QuickCalendarRead, AMasterReadInPartsGivesTheWholeReadsAnswerWhereverItIsCut) {
  for (const bool pretty : {false, true}) {
    const TrickyMaster m = tricky_master(pretty);
    const auto full = flat(parse_canonical_calendar_fully(m.text));
    ASSERT_TRUE(full.has_value()) << full.error();
    ASSERT_EQ(full->first.size(), 4u);  // a, b, e"q, f
    ASSERT_EQ(full->second, 7u);
    for (std::size_t cut = 0; cut <= m.text.size(); cut += pretty ? 3 : 1) {
      const std::size_t cuts[] = {cut};
      expect_same(flat(parse_canonical_calendar(m.text, cuts)), full,
                  fmt::format("{} cut {}", pretty, cut));
    }
    for (std::size_t a = 0; a < m.text.size(); a += 37) {
      for (std::size_t b = a; b < m.text.size(); b += 43) {
        const std::size_t cuts[] = {a, b, b + 3};
        expect_same(flat(parse_canonical_calendar(m.text, cuts)), full,
                    fmt::format("{} cuts {} {}", pretty, a, b));
      }
    }
  }
}

// Faults and forms the quick reader leaves out, in any part, give the full reader's answer.
TEST(QuickCalendarRead, AMasterReadInPartsFailsAsTheWholeReadFails) {
  const TrickyMaster m = tricky_master(false);
  std::vector<std::size_t> cuts = m.rows;
  cuts.erase(cuts.begin());
  std::vector<std::string> texts = {
      m.text.substr(0, m.rows[3]) + R"({"id":"\u0041",)" + m.text.substr(m.rows[3] + 13),
      m.text.substr(0, m.rows.back()) + "{}]",
      m.text.substr(0, m.rows.back()) + R"({"id":"g","time_msc":1,"impact":1,"actual":[1]}])",
      m.text + " x",
      m.text.substr(0, m.text.size() - 1) + ",]",
  };
  for (const std::string& text : texts) {
    const auto full = flat(parse_canonical_calendar_fully(text));
    expect_same(flat(parse_canonical_calendar(text, cuts)), full, text);
    const std::size_t middle[] = {text.size() / 2};
    expect_same(flat(parse_canonical_calendar(text, middle)), full, text);
  }
  // Every cut-off end of a master of two rows, and each byte of it turned into a token's end,
  // read in two parts cut at the second row.
  const std::string two = m.text.substr(0, m.rows[2] - 1) + "]";
  const std::size_t second[] = {m.rows[1]};
  for (std::size_t i = 0; i < two.size(); ++i) {
    std::vector<std::string> changed = {two.substr(0, i)};
    for (const char probe : {'"', '}', ','}) {
      if (two[i] == probe) continue;
      changed.push_back(two);
      changed.back()[i] = probe;
    }
    for (const std::string& text : changed) {
      expect_same(flat(parse_canonical_calendar(text, second)),
                  flat(parse_canonical_calendar_fully(text)), text);
    }
  }
}

// A master large enough to be read in parts by default reads as the full reader reads it.
TEST(QuickCalendarRead, ALargeMasterIsReadInPartsAsTheFullReaderReadsIt) {
  const std::string master = testing::master_json(20'000, [](std::size_t i) -> std::string {
    if (i % 4999 == 7)  // repeats the id of an earlier row, in another part
      return fmt::format(
          R"({{"id":"ev-{}","time_msc":1,"currency":"USD","impact":1,"name":"again"}})", i / 3);
    if (i % 3331 == 0)
      return fmt::format(R"({{"id":"ev-{}","time_msc":{},"impact":0,"name":"dropped"}})", i,
                         1'600'000'000'000 + i);
    return {};
  });
  ASSERT_GT(master.size(), std::size_t{2} << 20);  // more than one part
  const auto parsed = flat(parse_canonical_calendar(master));
  expect_same(parsed, flat(parse_canonical_calendar_fully(master)), "master");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->second, 20'000u);
  EXPECT_EQ(parsed->first.size(), 20'000u - 4 - 7);
}

// A store read in parts gives the whole read's answer wherever it is cut, filtered or not, also
// where a name holds what looks like the start of a row; faults in any part give the full
// reader's error.
TEST(QuickCalendarRead, AStoreReadInPartsGivesTheWholeReadsAnswerWhereverItIsCut) {
  std::vector<CalendarEventPayload> events = kEvents;
  events.push_back(event(4, kT + 120'000, "USD", 1, "x},{\"id\":5", "", "}, {", ""));
  events.push_back(event(5, kT + 180'000, "GBP", 2, "last"));
  const std::string text = encode_calendar_store(events);
  const auto full = read_calendar_store_fully(text);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(*full, events);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const std::size_t cuts[] = {cut};
    expect_same(read_calendar_store(text, cuts, nullptr, nullptr), full,
                fmt::format("cut {}", cut));
    expect_same(read_calendar_store(text, cuts, keep, nullptr), filtered(text),
                fmt::format("filtered, cut {}", cut));
  }
  for (std::size_t a = 0; a < text.size(); a += 29) {
    for (std::size_t b = a; b < text.size(); b += 31) {
      const std::size_t cuts[] = {a, b, b + 2};
      expect_same(read_calendar_store(text, cuts, nullptr, nullptr), full,
                  fmt::format("cuts {} {}", a, b));
    }
  }
  // Each byte of a store of two rows turned into a token's end, and every cut-off end, read in
  // two parts cut in its middle.
  const std::string two = encode_calendar_store(std::vector{kEvents[0], kEvents[2]});
  const std::size_t middle[] = {two.size() / 2};
  for (std::size_t i = 0; i < two.size(); ++i) {
    std::vector<std::string> changed = {two.substr(0, i)};
    for (const char probe : {'"', '}', ',', '{'}) {
      if (two[i] == probe) continue;
      changed.push_back(two);
      changed.back()[i] = probe;
    }
    for (const std::string& t : changed) {
      expect_same(read_calendar_store(t, middle, nullptr, nullptr), read_calendar_store_fully(t),
                  t);
      expect_same(read_calendar_store(t, middle, keep, nullptr), filtered(t), t);
    }
  }
}

// A store large enough to be read in parts by default reads as the full reader reads it.
TEST(QuickCalendarRead, ALargeStoreIsReadInPartsAsTheFullReaderReadsIt) {
  const auto master = parse_canonical_calendar(testing::master_json(20'000));
  ASSERT_TRUE(master.has_value());
  const std::string store = encode_calendar_store(master->events);
  ASSERT_GT(quick::part_starts(store, quick::default_cuts(store.size())).size(), 3u);
  const auto read = read_calendar_store(store);
  expect_same(read, read_calendar_store_fully(store), "store");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, master->events);
}

}  // namespace
}  // namespace velmora::calendar
