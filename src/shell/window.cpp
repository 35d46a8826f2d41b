// Window operations, each carried out on the main thread.
#include <fmt/format.h>

#include "shell/gtk_state.h"
#include "shell/main_loop.h"

namespace kestrine::shell {

namespace {

// label() answers a reference, so an empty handle needs a string that outlives the call.
const std::string kNoLabel;

// Runs `operation` with the live GtkWindow on the main thread; fails once the window is gone.
template <class R>
Result<R> with_window(const std::shared_ptr<detail::WindowState>& state,
                      std::function<Result<R>(GtkWindow*)> operation) {
  // A default-constructed Window has no state. This must come first, because the lambda below
  // dereferences the pointer.
  if (!state) return fail("The window does not exist.");
  // The lambda owns a copy of the shared pointer, so the state stays alive even if the Window
  // handle goes away while the call is carried out.
  return detail::call_on_main<Result<R>>([state, operation = std::move(operation)]() -> Result<R> {
    // Tested inside the main-thread call, not before it: the window may close between the request
    // and its turn. The label lives in the state, so the message can still name a closed window.
    if (state->window == nullptr) return fail(fmt::format("The window {} has been closed.", state->label));
    return operation(state->window);
  });
}

// Turns the logical size into device pixels: 1920x1080 at scale factor 2 becomes 3840x2160 with
// scale 2.0.
Monitor monitor_facts(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);  // logical pixels
  int scale = gdk_monitor_get_scale_factor(monitor);
  // A factor of 0 would give an empty monitor, and a negative one would wrap to a huge number in
  // the unsigned casts.
  if (scale < 1) scale = 1;
  return Monitor{static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale),
                 static_cast<double>(scale)};
}

// Null when there is still no GdkWindow after realizing. center() turns that into a failure,
// current_monitor() into an empty value.
GdkMonitor* monitor_of(GtkWindow* window) {
  gtk_widget_realize(GTK_WIDGET(window));  // a hidden window has a position but no GdkWindow yet
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return nullptr;
  return gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
}

}  // namespace

// Reads the state directly, without with_window, so it works on the calling thread and after the
// window has closed. The reference is good only while some handle keeps the state alive.
const std::string& Window::label() const { return state_ ? state_->label : kNoLabel; }

Status Window::show() const {
  return with_window<void>(state_, [](GtkWindow* window) -> Status {
    gtk_widget_show(GTK_WIDGET(window));
    return {};
  });
}

Status Window::unminimize() const {
  return with_window<void>(state_, [](GtkWindow* window) -> Status {
    gtk_window_deiconify(window);
    return {};
  });
}

Status Window::set_focus() const {
  return with_window<void>(state_, [](GtkWindow* window) -> Status {
    // Presenting does more than focus: it also shows a hidden window and may raise or deiconify
    // it.
    gtk_window_present(window);
    return {};
  });
}

Result<bool> Window::is_visible() const {
  return with_window<bool>(state_, [](GtkWindow* window) -> Result<bool> {
    // This is the widget's own visible flag, so a minimised or covered window still counts as
    // visible.
    return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  });
}

Status Window::minimize() const {
  return with_window<void>(state_, [](GtkWindow* window) -> Status {
    gtk_window_iconify(window);
    return {};
  });
}

Status Window::toggle_maximize() const {
  return with_window<void>(state_, [](GtkWindow* window) -> Status {
    // Maximising is a request to the window manager, so a second toggle made before it is honoured
    // may still see the old state.
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return {};
  });
}

Result<bool> Window::is_maximized() const {
  return with_window<bool>(state_, [](GtkWindow* window) -> Result<bool> {
    return gtk_window_is_maximized(window) != FALSE;
  });
}

Status Window::close() const {
  return with_window<void>(state_, [](GtkWindow* window) -> Status {
    // Success means that the close was requested, not that the window is gone: a delete-event
    // handler can still keep it open.
    gtk_window_close(window);
    return {};
  });
}

Status Window::start_dragging() const {
  return with_window<void>(state_, [](GtkWindow* window) -> Status {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    // Covers both a display without a seat and a seat without a pointer.
    if (pointer == nullptr) return fail("There is no pointer to move the window with.");
    int x = 0;
    int y = 0;
    // These are root-window coordinates, which is what the move drag below expects.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
    return {};
  });
}

Status Window::set_min_size(std::uint32_t width, std::uint32_t height) const {
  return with_window<void>(state_, [width, height](GtkWindow* window) -> Status {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(width);
    hints.min_height = static_cast<int>(height);
    // Only the minimum-size flag is passed, so the zeroed remaining fields of the hints are
    // ignored.
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    return {};
  });
}

Status Window::set_size(std::uint32_t width, std::uint32_t height) const {
  return with_window<void>(state_, [width, height](GtkWindow* window) -> Status {
    // GTK rejects a size that is not positive with just a logged warning, so without this test the
    // caller would be told of success.
    if (width == 0 || height == 0) return fail("A window size must not be zero.");
    gtk_window_resize(window, static_cast<int>(width), static_cast<int>(height));
    return {};
  });
}

Status Window::center() const {
  return with_window<void>(state_, [](GtkWindow* window) -> Status {
    GdkMonitor* monitor = monitor_of(window);
    if (monitor == nullptr) return fail("The window is on no monitor.");
    GdkRectangle area{};
    // The work area leaves out panels and docks, unlike the full geometry used in monitor_facts.
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    // Monitors share one coordinate space, hence the area's origin. For an 800x600 window in a
    // 1920x1048 area at (1920, 32), x is 1920 + 560 = 2480 and y is 32 + 224 = 256.
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
  });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  return with_window<std::optional<Monitor>>(state_, [](GtkWindow* window) -> Result<std::optional<Monitor>> {
    GdkMonitor* monitor = monitor_of(window);
    // Being on no monitor is a valid answer here, so the Result succeeds with an empty optional.
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_facts(monitor));
  });
}

Result<std::optional<Monitor>> Window::primary_monitor() const {
  return with_window<std::optional<Monitor>>(state_, [](GtkWindow* window) -> Result<std::optional<Monitor>> {
    // Asks the display, not the window's position, so the window need not be realized.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window)));
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_facts(monitor));
  });
}

}  // namespace kestrine::shell
