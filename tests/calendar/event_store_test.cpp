#include "calendar/event_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "calendar/grow_only_set.hpp"
#include "calendar/hashes.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::calendar {
namespace {

using testing::event;

constexpr std::int64_t kT = 1'700'000'000'000;

TEST(CalendarValidation, ChecksRunInOrderAndTheFirstFailureNamesTheEvent) {
  struct Case {
    const char* what;
    CalendarEventPayload e;
    std::optional<std::string_view> fault;
  };
  auto with = [](auto change) {
    CalendarEventPayload e = event(1, kT);
    change(e);
    return e;
  };
  const std::string three_byte_chars =
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
      "\xE2\x82\xAC";  // nine euro signs, 27 bytes
  const Case cases[] = {
      {"lower bound", with([](auto& e) { e.time = 631'152'000; }), std::nullopt},
      {"upper bound", with([](auto& e) { e.time = 4'102'444'800; }), std::nullopt},
      {"below", with([](auto& e) { e.time = 631'151'999; }), "implausible timestamp"},
      {"above, whatever time_msc says", with([](auto& e) { e.time = 4'102'444'801; }),
       "implausible timestamp"},
      {"blank currency", with([](auto& e) { e.currency = "   "; }), "empty currency"},
      {"padded currency kept", with([](auto& e) { e.currency = " usd "; }), std::nullopt},
      {"impact 0 and no name: the name comes first", with([](auto& e) {
         e.impact = 0;
         e.name = "";
       }),
       "empty event name"},
      {"impact 4", with([](auto& e) { e.impact = 4; }), "impact outside 1..3"},
      {"24 bytes", with([](auto& e) { e.actual = std::string(24, '9'); }), std::nullopt},
      {"25 bytes", with([](auto& e) { e.forecast = std::string(25, '9'); }),
       "implausible figure length"},
      {"27 bytes of multibyte text", with([&](auto& e) { e.previous = three_byte_chars; }),
       "implausible figure length"},
      {"tab", with([](auto& e) { e.actual = "1\t2"; }), "control character in figure"},
      {"U+0085", with([](auto& e) { e.previous = "1\xC2\x85"; }), "control character in figure"},
      {"U+007F", with([](auto& e) { e.forecast = "\x7F"; }), "control character in figure"},
      {"U+00A0 is no control", with([](auto& e) { e.actual = "1\xC2\xA0%"; }), std::nullopt},
      {"actual checks before forecast", with([](auto& e) {
         e.actual = std::string(30, '1');
         e.forecast = "\n";
       }),
       "implausible figure length"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_calendar_event(c.e), c.fault) << c.what;
  }
}

TEST(CalendarValidation, DedupeKeepsTheFirstValidEventOfAnIdAndSortsStably) {
  std::vector<CalendarEventPayload> in = {
      event(7, kT + 5, "USD", 0, "bad impact"),  // invalid: claims no id
      event(7, kT + 3, "USD", 2, "valid seven"),  event(8, kT + 1, "EUR", 2, "first eight"),
      event(8, kT + 0, "EUR", 2, "second eight"),  // duplicate: dropped, not counted
      event(9, kT + 1, "GBP", 2, "nine"),          // same time as "first eight"
      event(10, kT, "", 2, "no currency"),
  };
  const CalendarValidationReport r = validate_and_dedupe(in);
  EXPECT_EQ(r.accepted, 3u);
  EXPECT_EQ(r.rejected, 2u);
  EXPECT_EQ(r.first_rejection, "impact outside 1..3");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].name, "first eight");
  EXPECT_EQ(r.events[1].name, "nine");
  EXPECT_EQ(r.events[2].name, "valid seven");
}

TEST(CalendarStore, FileLayoutIsPrettyWithTwoSpacesAndNoFinalNewline) {
  const CalendarEventPayload e = event(18446744073709551615ULL, 1'700'000'000'123, "USD", 3,
                                       "CPI \"core\"", "3.1%", "", "2.9%");
  EXPECT_EQ(encode_calendar_store(std::vector{e}),
            "[\n"
            "  {\n"
            "    \"id\": 18446744073709551615,\n"
            "    \"time\": 1700000000,\n"
            "    \"time_msc\": 1700000000123,\n"
            "    \"currency\": \"USD\",\n"
            "    \"impact\": 3,\n"
            "    \"name\": \"CPI \\\"core\\\"\",\n"
            "    \"actual\": \"3.1%\",\n"
            "    \"forecast\": \"\",\n"
            "    \"previous\": \"2.9%\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(encode_calendar_store({}), "[]");
  const auto back = read_calendar_store(encode_calendar_store(std::vector{e, event(2, kT)}));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, (std::vector{e, event(2, kT)}));
}

// The store's text is written directly; it is what the record table's pretty writer makes.
TEST(CalendarStore, TheWrittenTextIsTheRecordWritersText) {
  const std::vector<std::vector<CalendarEventPayload>> lists = {
      {},
      {event(0, 0, "", 0, "")},
      {event(18446744073709551615ULL, -9'223'372'036'854'775'807 - 1, "USD", -2'147'483'647 - 1,
             "Quote \" backslash \\ tab \t nul", std::string("\0\x1f\x7f", 3),
             "\xc3\xa9\xe2\x82\xac", "bad \xff\xfe utf-8"),
       event(2, kT, "EUR", 3, "CPI", "3.1%", "", "2.9%"), event(3, kT + 1)},
  };
  for (const auto& list : lists) {
    json::Writer w(json::Style::kPretty);
    w.begin_array();
    for (const CalendarEventPayload& e : list) json::write_record(w, e);
    w.end_array();
    EXPECT_EQ(encode_calendar_store(list), w.take());
  }
}

TEST(CalendarStore, AnyFaultMakesTheWholeFileUnreadable) {
  const std::string good =
      R"({"id":1,"time":1700000000,"time_msc":1700000000000,"currency":"USD","impact":2,)"
      R"("name":"n","actual":"","forecast":"","previous":"","extra":[1]})";
  ASSERT_TRUE(read_calendar_store("[" + good + "]").has_value());
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"missing previous",
       R"([{"id":1,"time":1,"time_msc":1,"currency":"USD","impact":2,"name":"n","actual":"",)"
       R"("forecast":""}])",
       "missing field `previous` at line 1 column 96"},
      {"null actual",
       R"([{"id":1,"time":1,"time_msc":1,"currency":"USD","impact":2,"name":"n",)"
       R"("actual":null,"forecast":"","previous":""}])",
       "invalid type: null, expected a string at line 1 column 83"},
      {"impact 2.0",
       R"([{"id":1,"time":1,"time_msc":1,"currency":"USD","impact":2.0,"name":"n",)"
       R"("actual":"","forecast":"","previous":""}])",
       "invalid type: floating point `2.0`, expected i32 at line 1 column 60"},
      {"repeated key", "[" + good.substr(0, good.size() - 1) + R"(,"id":2})" + "]",
       "duplicate field `id` at line 1 column 147"},
      {"negative id", "[" + std::string(R"({"id":-1)") + good.substr(7) + "]",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"an event as an array", R"([[1,1,1,"USD",2,"n","","",""]])",
       "invalid type: sequence, expected struct CalendarEventPayload at line 1 column 1"},
      {"an object, not a list", good, "invalid type: map, expected a sequence at line 1 column 0"},
      {"text after the list", "[" + good + "] x", "trailing characters at line 1 column 146"},
  };
  for (const Case& c : cases) {
    const auto r = read_calendar_store(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

// Ids that differ only in their high bits, repeated later in the list: each first one is kept,
// whatever the count, and the set of ids seen grows past its first size when it must.
TEST(CalendarValidation, ManyIdsThatDifferOnlyInHighBitsAreToldApart) {
  std::vector<CalendarEventPayload> events;
  for (std::uint64_t i = 0; i < 3000; ++i) events.push_back(event(i << 40, kT + 1000));
  for (std::uint64_t i = 0; i < 3000; ++i) events.push_back(event(i << 40, kT));
  const auto report = validate_and_dedupe(events);
  EXPECT_EQ(report.accepted, 3000u);
  EXPECT_EQ(report.rejected, 0u);
  for (const auto& e : report.events) EXPECT_EQ(e.time_msc, kT + 1000);

  GrowOnlySet<std::uint64_t, MixedIdHash> grown;  // made for no keys at all
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_TRUE(grown.insert(i << 50 | i));
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_FALSE(grown.insert(i << 50 | i));
  EXPECT_TRUE(grown.contains(999ull << 50 | 999));
  EXPECT_FALSE(grown.contains(1000ull << 50 | 1000));
}

// Installs `events` in `dir`: the file must be the store's text (put in `text`), and the answer
// its digest and length.
void install_and_check(const std::filesystem::path& dir,
                       const std::vector<CalendarEventPayload>& events, std::string& text) {
  const auto written = install_calendar_events(dir, events);
  ASSERT_TRUE(written.has_value()) << written.error();
  text = testing::read_text(dir / "calendar_events.json");
  EXPECT_EQ(text, encode_calendar_store(events));
  EXPECT_EQ(written->sha256, sha256_hex(text));
  EXPECT_EQ(written->bytes, text.size());
}

// The store is written a piece at a time; whatever the count, the file is the store's text and
// the answer its digest and length.
TEST(CalendarStore, AnInstallWritesTheStoresTextWhateverItsLength) {
  velmora::testing::TempDir dir("calstore");
  // 40,000 events: more pieces than are ever made ahead of the writer and of the digest, so
  // both limits hold the workers back and the buffers of finished pieces are used again.
  for (const std::size_t count : {0u, 1u, 1023u, 1024u, 1025u, 2500u, 40'000u}) {
    SCOPED_TRACE(count);
    std::vector<CalendarEventPayload> events;
    for (std::size_t i = 0; i < count; ++i)
      events.push_back(event(i + 1, kT + static_cast<std::int64_t>(i) * 60'000));
    std::string text;
    ASSERT_NO_FATAL_FAILURE(install_and_check(dir.path(), events, text));
  }
}

TEST(CalendarStore, InstallReplacesTheStoreWholeAndLeavesItAloneOnFailure) {
  velmora::testing::TempDir dir("calstore");
  std::string text;
  ASSERT_NO_FATAL_FAILURE(install_and_check(dir.path(), std::vector{event(1, kT)}, text));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "calendar_events.json.tmp"));

  // The temporary name taken by a folder: the write fails and the old store stays readable.
  std::filesystem::create_directory(dir.path() / "calendar_events.json.tmp");
  const auto failed = install_calendar_events(dir.path(), std::vector{event(2, kT)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("cannot create ")) << failed.error();
  EXPECT_EQ(testing::read_text(dir.path() / "calendar_events.json"), text);
}

// A batch large enough to be checked on several threads: faults and repeated ids anywhere in it
// give what one pass over it in order gives.
TEST(CalendarValidation, ALargeBatchIsCheckedAsOnePassInOrderChecksIt) {
  constexpr std::size_t kCount = 40'000;
  std::vector<CalendarEventPayload> in;
  for (std::size_t i = 0; i < kCount; ++i) {
    in.push_back(event(i + 1, kT + static_cast<std::int64_t>(i) * 1000));
  }
  in[10].name = "  ";         // the first fault in order, found by the first part
  in[20'001].currency = " ";  // later faults, found by later parts
  in[30'000].impact = 0;
  in[kCount - 1].actual = "\t";
  in[35'000].id = in[10].id;     // an invalid event claimed no id: this one is kept
  in[25'000].id = in[5].id;      // a repeat: dropped, not counted
  in[38'000].time_msc = kT - 7;  // out of order: sorted to the front
  in[38'000].time = (kT - 7) / 1000;

  const CalendarValidationReport r = validate_and_dedupe(in);
  EXPECT_EQ(r.rejected, 4u);
  EXPECT_EQ(r.first_rejection, "empty event name");
  EXPECT_EQ(r.accepted, kCount - 5);
  ASSERT_EQ(r.events.size(), kCount - 5);
  EXPECT_EQ(r.events.front(), in[38'000]);
  EXPECT_TRUE(std::ranges::find(r.events, in[35'000]) != r.events.end());
  EXPECT_TRUE(std::ranges::find(r.events, in[25'000]) == r.events.end());
  EXPECT_TRUE(std::ranges::is_sorted(r.events, {}, &CalendarEventPayload::time_msc));
}

// An install that cannot write its whole text (the file size limit stops it part way) leaves the
// store as it was and no temporary file, however far the text was made.
TEST(CalendarStore, AnInstallCutOffWhileWritingLeavesTheStoreAsItWas) {
  velmora::testing::TempDir dir("calstore");
  const auto one = std::vector{event(1, kT)};
  ASSERT_TRUE(install_calendar_events(dir.path(), one).has_value());
  const std::string before = testing::read_text(dir.path() / "calendar_events.json");

  std::vector<CalendarEventPayload> many;
  for (std::size_t i = 0; i < 12'000; ++i) {
    many.push_back(event(i + 1, kT + static_cast<std::int64_t>(i) * 60'000));
  }
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  rlimit limit = old_limit;
  limit.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto failed = install_calendar_events(dir.path(), many);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("cannot write ")) << failed.error();
  EXPECT_EQ(testing::read_text(dir.path() / "calendar_events.json"), before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "calendar_events.json.tmp"));
}

// The store being replaced is opened before the rename; something else under its name, such as a
// named pipe, is replaced without the install waiting on it.
TEST(CalendarStore, AnInstallReplacesANamedPipeUnderTheStoresName) {
  velmora::testing::TempDir dir("calstore");
  ASSERT_EQ(::mkfifo((dir.path() / "calendar_events.json").c_str(), 0600), 0);
  const auto one = std::vector{event(1, kT)};
  const auto written = install_calendar_events(dir.path(), one);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "calendar_events.json"));
  EXPECT_EQ(testing::read_text(dir.path() / "calendar_events.json"), encode_calendar_store(one));
}

}  // namespace
}  // namespace velmora::calendar
