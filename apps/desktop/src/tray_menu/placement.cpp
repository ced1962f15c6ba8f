/*
 * Places the tray popup on the monitor under the click, in logical pixels, kept inside that
 * monitor's edges.
 */
#include "placement.hpp"

#include <algorithm>

namespace vorkel::tray_menu {

namespace {
bool contains(const webshell::Monitor& m, webshell::PhysicalPoint p) {
  const double x0 = m.position.x, y0 = m.position.y;
  // Bounds are inclusive on both sides, so a click on an edge shared by two monitors goes to the
  // first one listed.
  return x0 <= p.x && p.x <= x0 + m.size.width && y0 <= p.y && p.y <= y0 + m.size.height;
}
}  // namespace

webshell::LogicalPosition place_tray_menu(const std::optional<std::vector<webshell::Monitor>>& monitors,
                                          const std::function<std::optional<webshell::Monitor>()>& primary,
                                          webshell::PhysicalPoint click) {
  std::optional<webshell::Monitor> monitor;
  if (monitors) {
    const auto it = std::find_if(monitors->begin(), monitors->end(),
                                 [&](const webshell::Monitor& m) { return contains(m, click); });
    if (it != monitors->end()) monitor = *it;
  }
  if (!monitor && primary) monitor = primary();
  if (!monitor) return {click.x - kPopupWidth / 2, click.y - kPopupHeight - kPopupMargin};

  const double s = monitor->scale_factor;
  const double x0 = monitor->position.x / s, y0 = monitor->position.y / s;
  const double w = monitor->size.width / s, h = monitor->size.height / s;
  const double cx = click.x / s, cy = click.y / s;

  const double min_x = x0 + kPopupMargin;
  // std::max keeps the upper bound at or above the lower one on a monitor narrower than the popup,
  // so std::clamp always gets a valid range and the popup then sits at the margin.
  const double max_x = std::max(min_x, x0 + w - kPopupWidth - kPopupMargin);
  const double x = std::clamp(cx - kPopupWidth / 2, min_x, max_x);

  const double min_y = y0 + kPopupMargin;
  const double max_y = std::max(min_y, y0 + h - kPopupHeight - kPopupMargin);
  // Example: a scale-2 monitor at (0,0), 1920x1080, with a click at (1800,1060) gives cx 900 and
  // cy 530. x clamps 788 to 728, and y = 530-198-8 = 324. A click at y 10 on a scale-1 monitor
  // gives -196, which is below 8, so y flips to 22.
  double y = cy - kPopupHeight - kPopupMargin;
  if (y < min_y) y = cy + kPopupBelowGap;
  return {x, std::clamp(y, min_y, max_y)};
}

}  // namespace vorkel::tray_menu
