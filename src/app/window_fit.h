// Sizing window "main" to the monitor it opens on.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "shell/monitor.h"

namespace kestrine::app {

// The window operations the sizing uses; each may fail.
class FitTarget {
 public:
  virtual ~FitTarget() = default;
  virtual Result<std::optional<shell::Monitor>> current_monitor() = 0;
  virtual Result<std::optional<shell::Monitor>> primary_monitor() = 0;
  virtual Status set_min_size(std::uint32_t width, std::uint32_t height) = 0;  // logical pixels
  virtual Status set_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual Status center() = 0;
};

struct WindowFit {
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Minimum and size in logical pixels for a monitor (physical size and positive scale factor).
WindowFit compute_window_fit(const shell::Monitor& monitor);

// Sets the minimum, then the size, then centres; the first failure ends it, and nothing is
// reported: the window then keeps what was set so far.
void fit_main_window(FitTarget& window);

}  // namespace kestrine::app
