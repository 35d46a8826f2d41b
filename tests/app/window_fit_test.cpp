#include "app/window_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrine::app {
namespace {

using shell::Monitor;

// Records what the sizing asks of the window; each query or operation can be made to fail.
struct FakeWindow final : FitTarget {
  std::optional<Monitor> current;
  std::optional<Monitor> primary;
  std::string failing;  // name of the operation that fails
  std::vector<std::string> calls;

  Status maybe_fail(const std::string& name) {
    calls.push_back(name);
    if (failing == name) return fail(name + " failed");
    return {};
  }
  Result<std::optional<Monitor>> current_monitor() override {
    KS_TRY(maybe_fail("current_monitor"));
    return current;
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    KS_TRY(maybe_fail("primary_monitor"));
    return primary;
  }
  Status set_min_size(std::uint32_t w, std::uint32_t h) override {
    return maybe_fail("set_min_size " + std::to_string(w) + "x" + std::to_string(h));
  }
  Status set_size(std::uint32_t w, std::uint32_t h) override {
    return maybe_fail("set_size " + std::to_string(w) + "x" + std::to_string(h));
  }
  Status center() override { return maybe_fail("center"); }
};

struct FitCase {
  Monitor monitor;
  WindowFit expected;
};

TEST(WindowFit, SizesFromTheMonitorsLogicalSize) {
  const FitCase cases[] = {
      {{1920, 1080, 1.0}, {980, 680, 1728, 1015}},
      {{1366, 768, 1.0}, {980, 680, 1229, 722}},
      {{1280, 720, 1.0}, {980, 680, 1152, 680}},
      // The share of 0.9 x 0.94 is raised to the minimum, which the monitor itself lowers.
      {{800, 600, 1.0}, {776, 600, 776, 600}},
      // Logical 2560 x 1440: capped at 1920 x 1240.
      {{3840, 2160, 1.5}, {980, 680, 1920, 1240}},
      // Logical 2048 x 1152: 1843.2 and 1082.88 round half away from zero.
      {{2560, 1440, 1.25}, {980, 680, 1843, 1083}},
      // Below every bound: the minimum's lower bounds win over the monitor.
      {{640, 480, 1.0}, {760, 600, 760, 600}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.monitor.width) + "x" + std::to_string(c.monitor.height) + "@" +
                 std::to_string(c.monitor.scale_factor));
    WindowFit fit = compute_window_fit(c.monitor);
    EXPECT_EQ(fit.min_width, c.expected.min_width);
    EXPECT_EQ(fit.min_height, c.expected.min_height);
    EXPECT_EQ(fit.width, c.expected.width);
    EXPECT_EQ(fit.height, c.expected.height);
  }
}

TEST(WindowFit, SetsMinimumThenSizeThenCentresOnTheCurrentMonitor) {
  FakeWindow window;
  window.current = Monitor{1366, 768, 1.0};  // a secondary monitor
  window.primary = Monitor{1920, 1080, 1.0};
  fit_main_window(window);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"current_monitor", "primary_monitor", "set_min_size 980x680",
                                                    "set_size 1229x722", "center"}));
}

TEST(WindowFit, UsesThePrimaryMonitorWhenTheWindowIsOnNone) {
  FakeWindow window;
  window.primary = Monitor{800, 600, 1.0};
  fit_main_window(window);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"current_monitor", "primary_monitor", "set_min_size 776x600",
                                                    "set_size 776x600", "center"}));
}

TEST(WindowFit, StopsAtTheFirstFailureAndSetsNothingWithoutMonitors) {
  struct StopCase {
    std::string failing;
    bool any_monitor;
    std::vector<std::string> calls;
  };
  const StopCase cases[] = {
      {"current_monitor", true, {"current_monitor"}},
      // The primary monitor is asked even though the current one is known; its failure stops all.
      {"primary_monitor", true, {"current_monitor", "primary_monitor"}},
      {"", false, {"current_monitor", "primary_monitor"}},
      {"set_min_size 980x680", true, {"current_monitor", "primary_monitor", "set_min_size 980x680"}},
      {"set_size 1728x1015", true,
       {"current_monitor", "primary_monitor", "set_min_size 980x680", "set_size 1728x1015"}},
      {"center", true,
       {"current_monitor", "primary_monitor", "set_min_size 980x680", "set_size 1728x1015", "center"}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeWindow window;
    window.failing = c.failing;
    if (c.any_monitor) window.current = window.primary = Monitor{1920, 1080, 1.0};
    fit_main_window(window);
    EXPECT_EQ(window.calls, c.calls);
  }
}

}  // namespace
}  // namespace kestrine::app
