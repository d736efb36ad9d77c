// The fixture writer's own input format: what the small command reads from its input.
#include <gtest/gtest.h>

#include "archive/tick_reader.hpp"
#include "fixtures.hpp"

namespace velmora::archive {
namespace {

using namespace fixtures;  // NOLINT

// Parses tick lines, turns them into an archive file, opens that file and reads a day back; the
// loop then checks that each malformed line is rejected with its line number.
TEST(ArchiveWriter, ReadsTickLinesIntoAReadableArchive) {
  const auto ticks = aw::parse_tick_csv(
      "# second,bid,ask\n\n1704067200,1.10001,1.10010\r\n 1704067200 , 1.10002 ,1.1001\n"
      "1704153600,1.2,1.2001\n",
      5);
  ASSERT_TRUE(ticks) << ticks.error();
  ASSERT_EQ(ticks->size(), 3u);
  // With 5 digits, bid 1.10002 becomes 110002 points; the comment and blank lines are skipped, and
  // the spaces and CRLF ending of the next line are accepted.
  EXPECT_EQ((*ticks)[1].bid_points, 110'002);
  TempDir dir;
  auto a = open_tick_archive_path(dir.write("w.zelk", aw::archive_from_ticks(*ticks)));
  ASSERT_TRUE(a);
  // 1704067200 / 86400 = 19723 and 1704153600 / 86400 = 19724, so the archive spans two days.
  EXPECT_EQ(a->start_day, 19'723u);
  EXPECT_EQ(a->end_day, 19'724u);
  EXPECT_EQ(a->day_table.size(), 2u);
  const auto day = read_archive_day(*a, 19'723);
  ASSERT_EQ(day.size(), 2u);
  // Two ticks in the same second come back one millisecond apart.
  EXPECT_EQ(day[1].time_msc, 1'704'067'200'001);
  EXPECT_EQ(day[1].ask, 1.1001);

  for (const char* bad : {"1,2\n", "x,1,2\n", "1,2,3,4\n", "1,a,2\n", "-5,1,2\n"}) {
    const auto r = aw::parse_tick_csv(std::string("# ok\n") + bad, 5);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "line 2: expected second,bid,ask") << bad;
  }
}

}  // namespace
}  // namespace velmora::archive
