/*
 * Checks where the tray popup lands for a click given in physical pixels. The monitor holding the
 * click decides the placement. If no listed monitor holds the click, or the list itself failed,
 * the primary monitor is used. If neither exists, only fixed offsets are applied. The result is a
 * logical position for the popup's top-left corner.
 */
#include <tray_menu/placement.hpp>

#include <gtest/gtest.h>

namespace {

using webshell::LogicalPosition;
using webshell::Monitor;

// The monitor has no name; its fields are position, size in physical pixels, and scale factor.
Monitor monitor(int x, int y, unsigned w, unsigned h, double scale) { return Monitor{std::nullopt, {x, y}, {w, h}, scale}; }

// The popup is 224x198 logical, the same size the popup test sets. For example, a click at
// (1910,1070) on a 1920x1080 monitor at scale 1 puts x at 1920-8-224=1688 and y at 1070-8-198=864.
// A click at y=10 would give a negative y, so the popup goes 12 below the click, at y=22. With no
// monitor at all, the expected (-12,-156) is the click (100,50) shifted by -112 and -206.
TEST(PlaceTrayMenu, Table) {
  const Monitor a = monitor(0, 0, 1920, 1080, 1);
  const Monitor b = monitor(1920, 0, 1920, 1080, 2);
  const struct {
    const char* name;
    std::optional<std::vector<Monitor>> monitors;
    std::optional<Monitor> primary;
    webshell::PhysicalPoint click;
    LogicalPosition want;
  } cases[] = {
      // Lower edge 8 above the pointer, right edge kept 8 inside the monitor.
      {"bottom-right corner", std::vector{a}, a, {1910, 1070}, {1688, 864}},
      {"taskbar at the top flips below", std::vector{a}, a, {960, 10}, {848, 22}},
      {"top-left corner", std::vector{a}, a, {0, 0}, {8, 12}},
      {"shared edge goes to the first listed", std::vector{a, b}, a, {1920, 500}, {1688, 294}},
      {"shared edge, other order", std::vector{b, a}, a, {1920, 500}, {968, 44}},
      {"scale 1.5 divides the click", std::vector{monitor(0, 0, 2880, 1620, 1.5)}, std::nullopt, {1500, 1500}, {888, 794}},
      {"monitor left of the primary", std::vector{a, monitor(-1920, 0, 1920, 1080, 1)}, a, {-10, 1070}, {-232, 864}},
      {"click on no monitor uses the primary", std::vector{a}, a, {5000, 5000}, {1688, 874}},
      {"failed list uses the primary", std::nullopt, a, {100, 100}, {8, 112}},
      {"monitor smaller than the popup", std::vector{monitor(0, 0, 200, 150, 1)}, std::nullopt, {100, 100}, {8, 8}},
      {"no monitor at all: raw offsets", std::vector<Monitor>{}, std::nullopt, {100, 50}, {-12, -156}},
      {"failed list and no primary", std::nullopt, std::nullopt, {100, 50}, {-12, -156}},
  };
  for (const auto& c : cases) {
    // The primary monitor is passed as a callable, so it can be looked up lazily.
    const auto got = vorkel::tray_menu::place_tray_menu(c.monitors, [&] { return c.primary; }, c.click);
    EXPECT_DOUBLE_EQ(got.x, c.want.x) << c.name;
    EXPECT_DOUBLE_EQ(got.y, c.want.y) << c.name;
  }
}

// A click inside the listed monitor never calls the primary lookup. A click outside every listed
// monitor calls it exactly once.
TEST(PlaceTrayMenu, PrimaryAskedOnlyWhenNoListedMonitorHoldsTheClick) {
  int asked = 0;
  auto primary = [&] { ++asked; return std::optional<Monitor>(); };
  (void)vorkel::tray_menu::place_tray_menu(std::vector{monitor(0, 0, 100, 100, 1)}, primary, {50, 50});
  EXPECT_EQ(asked, 0);
  (void)vorkel::tray_menu::place_tray_menu(std::vector{monitor(0, 0, 100, 100, 1)}, primary, {150, 50});
  EXPECT_EQ(asked, 1);
}

}  // namespace
