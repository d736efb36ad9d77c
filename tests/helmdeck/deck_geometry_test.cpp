// The deck's geometry decisions with the worked numbers of the Helmdeck window: placement,
// viewport offset and height, resize and grow direction, containment and its loop cap, and the
// watcher's visibility steps.
#include "helmdeck/deck_geometry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::helmdeck {
namespace {

using host::Monitor;
using host::PhysicalPosition;
using host::PhysicalRect;
using host::PhysicalSize;

// Position first, then width and height, matching PhysicalRect's layout.
PhysicalRect rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return {{x, y}, {w, h}};
}

// The monitor's area and work area are the same rect here, and it has no name.
Monitor monitor(PhysicalRect work, double scale) {
  Monitor m;
  m.area = work;
  m.work_area = work;
  m.scale_factor = scale;
  return m;
}

// 74 × 1.5 = 111 and 340 × 1.5 = 510 land exactly; 0.5 rounds up to 1, while negatives and NaN
// become 0 and values beyond 32 bits become the largest uint32.
TEST(DeckGeometry, ToPhysicalRoundsHalfAwayFromZeroAndSaturates) {
  EXPECT_EQ(to_physical(74 * 1.5), 111u);
  EXPECT_EQ(to_physical(340 * 1.5), 510u);
  EXPECT_EQ(to_physical(0.5), 1u);
  EXPECT_EQ(to_physical(2.4999), 2u);
  EXPECT_EQ(to_physical(-3), 0u);
  EXPECT_EQ(to_physical(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(to_physical(1e12), std::numeric_limits<std::uint32_t>::max());
}

// The monitor's logical width is its physical width divided by its scale: 1920 / 1.25 = 1536, and
// 3840 / 2 = 1920 gives the same 958 as 1920 at 1.0.
TEST(DeckGeometry, FirstPlacementKeepsTwelvePixelsFromTheRightEdgeAtLeast) {
  struct Case {
    std::uint32_t monitor_width;
    double scale;
    double deck_width;
    double x;
  } cases[] = {
      {1920, 1.25, 950, 574},  // 1536 − 950 − 12
      {1920, 1.0, 950, 958},
      {3840, 2.0, 950, 958},
      {800, 1.0, 950, 12},  // too narrow for the deck
      {974, 1.0, 950, 12},  // exactly the margin on both sides
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(top_right_x(c.monitor_width, c.scale, c.deck_width), c.x)
        << c.monitor_width << " px at " << c.scale;
  }
}

// Only a window shorter than the web view and growing up gets a negative offset, inner − view: 74
// − 414 = −340, and at 150 % 111 − 621 = −510.
TEST(DeckGeometry, ViewportSitsAtTheTopUnlessGrowingUpInALowerWindow) {
  struct Case {
    std::int32_t inner, view;
    bool up;
    std::int32_t y;
  } cases[] = {
      {74, 414, true, -340},    // collapsed, growing up: the bottom 74 pixels show
      {74, 414, false, 0},      // collapsed, growing down: the top 74 pixels show
      {111, 621, true, -510},   // the same at 150 %
      {414, 414, true, 0},      // open deck
      {600, 414, true, 0},      // a window taller than the web view
      {600, 414, false, 0},
      {0, 414, true, -414},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewport_offset(c.inner, c.view, c.up), c.y) << c.inner << " up=" << c.up;
  }
}

// The height scales 414 by dpi / 96: 144 gives 621 and 192 gives 828; a DPI of 0 gives no height.
TEST(DeckGeometry, ViewportHeightFollowsTheResolution) {
  EXPECT_EQ(viewport_height_for_dpi(96), 414);
  EXPECT_EQ(viewport_height_for_dpi(144), 621);
  EXPECT_EQ(viewport_height_for_dpi(192), 828);
  EXPECT_EQ(viewport_height_for_dpi(120), 518);  // 517.5 rounds away from zero
  EXPECT_EQ(viewport_height_for_dpi(0), std::nullopt);
}

// The window's centre decides: {2000, 100} plus half of {950, 74} is (2475, 137), which is on the
// right monitor.
TEST(DeckGeometry, WorkAreaOfTheMonitorHoldingTheCentreElseThePrimary) {
  const Monitor left = monitor(rect(0, 0, 1920, 1040), 1.0);
  const Monitor right = monitor(rect(1920, 0, 1920, 1040), 1.5);
  const std::vector<Monitor> both{left, right};
  EXPECT_EQ(work_area_for(both, left, {2000, 100}, {950, 74}),
            (WorkArea{right.work_area, 1.5}));
  EXPECT_EQ(work_area_for(both, left, {100, 100}, {950, 74}), (WorkArea{left.work_area, 1.0}));
  // Centre off every monitor: the primary decides.
  EXPECT_EQ(work_area_for(both, right, {-5000, 100}, {950, 74}),
            (WorkArea{right.work_area, 1.5}));
  // With no monitors and no primary there is no work area.
  EXPECT_EQ(work_area_for({}, std::nullopt, {0, 0}, {950, 74}), std::nullopt);
}

// One resize call with the outcome expected: the plan holds the new size, the new top and whether
// the deck grows up.
struct ResizeCase {
  const char* name;
  bool prev_up;
  double window_scale;
  double height;           // target, logical
  std::int32_t y;          // current top
  std::uint32_t current;   // current outer height
  std::optional<WorkArea> area;
  ResizePlan plan;
};

// Worked numbers: with the bottom edge kept, an opened deck at 560 collapses to 974 − 74 = 900,
// and one at 100 to 514 − 74 = 440, where opening again would end at 854, so it grows down.
TEST(DeckGeometry, ResizeDecidesTheDirectionOnlyWhenCollapsingAndKeepsTheBottomWhenUp) {
  const WorkArea fhd{rect(0, 0, 1920, 1040), 1.0};
  // 600 pixels tall: at y = 300 an opened deck would end at 714, yet the top would be 374 − 414 =
  // −40, so there is room on neither side.
  const WorkArea short_area{rect(0, 0, 1920, 600), 1.0};
  // At 150 % the deck is 1425 wide, 111 collapsed and 621 open; at y = 1400 opening would end at
  // 2021, past 1560, while 1511 − 621 = 890 leaves room above.
  const WorkArea hidpi{rect(0, 0, 2880, 1560), 1.5};
  const ResizeCase cases[] = {
      // At y = 900 the opened deck would end at 1314, below 1040, and 560 ≥ 0 leaves room above.
      {"collapse low on the screen grows up", false, 1.0, 74, 900, 74, fhd, {{950, 74}, 900, true}},
      {"expand while up keeps the bottom edge", true, 1.0, 414, 900, 74, fhd,
       {{950, 414}, 560, true}},
      {"collapse while up moves back down and decides afresh", true, 1.0, 74, 560, 414, fhd,
       {{950, 74}, 900, true}},
      {"collapse high on the screen grows down", false, 1.0, 74, 200, 74, fhd,
       {{950, 74}, 200, false}},
      {"expand while down keeps the top edge", false, 1.0, 414, 200, 74, fhd,
       {{950, 414}, 200, false}},
      {"no room above either: down", false, 1.0, 74, 300, 74, short_area,
       {{950, 74}, 300, false}},
      {"collapse from up by 340 pixels", true, 1.0, 74, 100, 414, fhd, {{950, 74}, 440, false}},
      {"150 %: collapsed 111, panel 510", false, 1.5, 74, 1400, 111, hidpi,
       {{1425, 111}, 1400, true}},
      {"150 %: room below", false, 1.5, 74, 100, 111, hidpi, {{1425, 111}, 100, false}},
      // The window's own scale differs from its monitor's: the collapse is still recognised.
      {"mixed scales still decide", false, 1.0, 74, 1400, 74, hidpi, {{950, 74}, 1400, true}},
      {"no work area grows down", true, 1.0, 74, 900, 414, std::nullopt, {{950, 74}, 900, false}},
  };
  for (const ResizeCase& c : cases) {
    // The current width is always the deck width at the window's scale, so only heights and tops
    // vary between cases.
    EXPECT_EQ(plan_deck_resize(c.prev_up, c.window_scale, {kDeckWidth, c.height}, {40, c.y},
                               {to_physical(kDeckWidth * c.window_scale), c.current}, c.area),
              c.plan)
        << c.name;
  }
}

// The top of a deck growing up is the kept bottom edge minus the new height, both taken in a range
// wider than 32 bits and clamped to int32.
TEST(DeckGeometry, ResizeTopIsComputedWithoutWrapping) {
  const WorkArea fhd{rect(0, 0, 1920, 1040), 1.0};
  // A bottom edge near the end of the 32-bit range: the top saturates instead of wrapping.
  const ResizePlan plan = plan_deck_resize(true, 1.0, {950, 414},
                                           {0, std::numeric_limits<std::int32_t>::max() - 10},
                                           {950, 4'000'000'000u}, fhd);
  EXPECT_EQ(plan.top, std::numeric_limits<std::int32_t>::max());
  const ResizePlan low = plan_deck_resize(true, 1.0, {950, 4'000'000'000.0},
                                          {0, std::numeric_limits<std::int32_t>::min() + 5},
                                          {950, 74}, fhd);
  EXPECT_EQ(low.top, std::numeric_limits<std::int32_t>::min());
}

// A direction is given only for a collapsed deck; at 414 pixels high the window is open and none
// is given.
TEST(DeckGeometry, AnnouncedDirectionOnlyForACollapsedDeck) {
  const WorkArea fhd{rect(0, 0, 1920, 1040), 1.0};
  EXPECT_EQ(announced_direction(1.0, {0, 900}, {950, 74}, fhd), true);
  EXPECT_EQ(announced_direction(1.0, {0, 200}, {950, 74}, fhd), false);
  EXPECT_EQ(announced_direction(1.0, {0, 300}, {950, 74}, WorkArea{rect(0, 0, 1920, 600), 1.0}),
            false);
  EXPECT_EQ(announced_direction(1.0, {0, 560}, {950, 414}, fhd), std::nullopt);  // open
  EXPECT_EQ(announced_direction(1.5, {0, 1400}, {1425, 111},
                                WorkArea{rect(0, 0, 2880, 1560), 1.5}),
            true);
}

// Containment clamps the window into the union of the work areas and, if its centre then lands on
// none of them, into the nearest; zero width or height and no areas give no target.
TEST(DeckGeometry, ContainmentWorkedExamples) {
  struct Case {
    const char* name;
    PhysicalPosition position;
    PhysicalSize size;
    std::vector<PhysicalRect> areas;
    std::optional<PhysicalPosition> target;
  };
  const std::vector<PhysicalRect> side_by_side{rect(0, 0, 1920, 1040), rect(1920, 0, 1920, 1040)};
  const std::vector<PhysicalRect> lower_second{rect(0, 0, 1920, 1040), rect(1920, 0, 1280, 680)};
  const Case cases[] = {
      {"off the right edge of two monitors", {3500, 500}, {950, 74}, side_by_side,
       PhysicalPosition{2890, 500}},
      // The union clamp gives (2250, 626), whose centre (2725, 833) lies in the gap below the
      // second monitor; the second is nearest (154² against 806²).
      {"centre in the gap below a smaller monitor", {2500, 900}, {950, 414}, lower_second,
       PhysicalPosition{2250, 266}},
      {"wider than everything goes to the left edge", {500, 10}, {5000, 74}, side_by_side,
       PhysicalPosition{0, 10}},
      {"inside stays", {100, 100}, {950, 74}, side_by_side, PhysicalPosition{100, 100}},
      {"no width", {5000, 5000}, {0, 74}, side_by_side, std::nullopt},
      {"no height", {5000, 5000}, {950, 0}, side_by_side, std::nullopt},
      {"no monitors", {5000, 5000}, {950, 74}, {}, std::nullopt},
      {"far negative", {std::numeric_limits<std::int32_t>::min(), -40000}, {950, 74},
       side_by_side, PhysicalPosition{0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containment_target(c.position, c.size, c.areas), c.target) << c.name;
  }
  // Equal distances: the earlier area wins.
  const std::vector<PhysicalRect> two_below{rect(0, 0, 1000, 500), rect(1101, 0, 1000, 500)};
  EXPECT_EQ(containment_target({1000, 600}, {100, 100}, two_below), (PhysicalPosition{900, 400}));
}

// Each area is shown as x, y, width, height, the same text the containment correction line prints.
TEST(DeckGeometry, WorkAreasAreListedLikeTheCorrectionLine) {
  const std::vector<PhysicalRect> areas{rect(0, 0, 1920, 1040), rect(1920, 0, 1920, 1040)};
  EXPECT_EQ(describe_work_areas(areas), "[(0, 0, 1920, 1040), (1920, 0, 1920, 1040)]");
  EXPECT_EQ(describe_work_areas({}), "[]");
}

// Sixteen corrections are admitted in the window's first 150 ms; the seventeenth is refused and
// the count stays 16.
TEST(DeckGeometry, SixteenCorrectionsPerSecondThenTheCapUntilTheWindowExpires) {
  CorrectionWindow window;
  const std::uint64_t t0 = 1'700'000'000'000;
  for (std::uint64_t i = 0; i < 16; ++i) EXPECT_TRUE(admit_correction(window, t0 + i * 10)) << i;
  EXPECT_FALSE(admit_correction(window, t0 + 500));  // the seventeenth
  EXPECT_EQ(window.count, 16u);
  EXPECT_FALSE(admit_correction(window, t0 + 999));  // a refusal does not extend the window
  EXPECT_EQ(window.start_ms, t0);
  // At exactly 1000 ms after the window's start the old window has expired, so this correction
  // opens a new one counting 1.
  EXPECT_TRUE(admit_correction(window, t0 + 1000));  // 1,000 ms after the first: a new window
  EXPECT_EQ(window.start_ms, t0 + 1000);
  EXPECT_EQ(window.count, 1u);
  // A clock that went back counts as no time elapsed.
  EXPECT_TRUE(admit_correction(window, t0));
  EXPECT_EQ(window.count, 2u);
}

// The deck is wanted with a session and a foreground and no user hide or chart; in these cases a
// wanted deck not both shown and visible is shown, a shown, visible, minimised one is restored,
// and an unwanted one is hidden if shown or visible.
TEST(DeckGeometry, VisibilitySteps) {
  struct Case {
    const char* name;
    VisibilityFacts facts;
    VisibilityStep step;
  };
  VisibilityFacts wanted;
  wanted.foreground = true;
  wanted.session_id = 7;
  // Copies the wanted facts and applies the change, so each case differs from them only in the
  // fields its lambda sets.
  auto with = [&](auto change) {
    VisibilityFacts f = wanted;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"wanted, never shown", wanted, VisibilityStep::Show},
      {"wanted and showing", with([](auto& f) { f.shown = f.visible = true; }),
       VisibilityStep::Nothing},
      {"wanted, shown but minimised",
       with([](auto& f) { f.shown = f.visible = f.minimized = true; }), VisibilityStep::Restore},
      {"wanted, shown by us but hidden by someone", with([](auto& f) { f.shown = true; }),
       VisibilityStep::Show},
      {"wanted, visible by a reveal", with([](auto& f) { f.visible = true; }),
       VisibilityStep::Show},
      {"no session", with([](auto& f) { f.session_id = 0, f.visible = true; }),
       VisibilityStep::Hide},
      {"another program in front", with([](auto& f) { f.foreground = false, f.shown = true; }),
       VisibilityStep::Hide},
      {"hidden by the user", with([](auto& f) { f.hidden_by_user = true, f.shown = true; }),
       VisibilityStep::Hide},
      {"chart session", with([](auto& f) { f.chart_session = true, f.visible = true; }),
       VisibilityStep::Hide},
      {"not wanted and not showing", with([](auto& f) { f.session_id = 0; }),
       VisibilityStep::Nothing},
  };
  for (const Case& c : cases) EXPECT_EQ(visibility_step(c.facts), c.step) << c.name;
}

}  // namespace
}  // namespace velmora::helmdeck
