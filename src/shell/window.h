// A handle on one native window. Copies share the window; every operation is carried out on the
// GTK main thread (a message to the main loop when called from another thread) and fails once the
// window is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/monitor.h"

namespace kestrine::shell {

namespace detail {
struct WindowState;
}

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}

  const std::string& label() const;

  Status show() const;
  Status unminimize() const;
  Status set_focus() const;
  Result<bool> is_visible() const;
  Status minimize() const;
  // Maximises the window, or restores it when it is maximised.
  Status toggle_maximize() const;
  Result<bool> is_maximized() const;
  // Asks the window manager to close the window, as its close button would.
  Status close() const;
  // Hands the pointer to the window manager to move the window, while the primary button is down.
  Status start_dragging() const;
  // Sizes are logical pixels.
  Status set_min_size(std::uint32_t width, std::uint32_t height) const;
  Status set_size(std::uint32_t width, std::uint32_t height) const;
  // Centres the window on the monitor it is on.
  Status center() const;
  // No value: the window is on no monitor / the system names no primary monitor.
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::optional<Monitor>> primary_monitor() const;

  const std::shared_ptr<detail::WindowState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::WindowState> state_;
};

}  // namespace kestrine::shell
