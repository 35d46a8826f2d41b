#include "app/window_fit.h"

#include <algorithm>
#include <cmath>

namespace kestrine::app {

namespace {

// Margins, bounds and shares in logical pixels.
constexpr double kMinMargin = 24;
constexpr double kMinLowerWidth = 760, kMinLowerHeight = 600;
constexpr double kMinUpperWidth = 980, kMinUpperHeight = 680;
constexpr double kMaxMargin = 16;
constexpr double kMaxCapWidth = 1920, kMaxCapHeight = 1240;
constexpr double kShareWidth = 0.9, kShareHeight = 0.94;

// lo when below, hi when above: unlike std::clamp it also defines lo > hi.
double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Half away from zero.
std::uint32_t round_pixels(double v) { return static_cast<std::uint32_t>(std::round(v)); }

}  // namespace

WindowFit compute_window_fit(const shell::Monitor& monitor) {
  double w = monitor.width / monitor.scale_factor;
  double h = monitor.height / monitor.scale_factor;

  double min_w = clamp(w - kMinMargin, kMinLowerWidth, kMinUpperWidth);
  double min_h = clamp(h - kMinMargin, kMinLowerHeight, kMinUpperHeight);
  // The unrounded minimum keeps the maximum from falling below it.
  double max_w = std::max(std::min(w - kMaxMargin, kMaxCapWidth), min_w);
  double max_h = std::max(std::min(h - kMaxMargin, kMaxCapHeight), min_h);

  return WindowFit{round_pixels(min_w), round_pixels(min_h),
                   round_pixels(clamp(w * kShareWidth, min_w, max_w)),
                   round_pixels(clamp(h * kShareHeight, min_h, max_h))};
}

void fit_main_window(FitTarget& window) {
  auto current = window.current_monitor();
  if (!current) return;
  // Asked even when the current monitor is known; its failure also ends the sizing.
  auto primary = window.primary_monitor();
  if (!primary) return;
  std::optional<shell::Monitor> monitor = current->has_value() ? *current : *primary;
  if (!monitor) return;

  WindowFit fit = compute_window_fit(*monitor);
  if (!window.set_min_size(fit.min_width, fit.min_height)) return;
  if (!window.set_size(fit.width, fit.height)) return;
  (void)window.center();
}

}  // namespace kestrine::app
