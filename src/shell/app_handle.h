// A handle on the running application: its windows, its events to the page, its one state object.
// Copies share the application; usable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "base/result.h"
#include "shell/access_rules.h"
#include "shell/window.h"

namespace kestrine::shell {

struct Context;

namespace detail {
struct AppState;
}

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}

  std::optional<Window> get_window(std::string_view label) const;

  // Sends the event to every web view. `payload_json` is JSON text; empty means JSON null.
  void emit(std::string_view event, std::string_view payload_json = {}) const;

  // The state object placed with Builder::manage, or null when it is of another type.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_slot(typeid(T)));
  }

  // The deep-link plug-in: registers every configured link scheme for the current user.
  Status register_link_schemes() const;

  const Context& context() const;

  // The page's access rules; null on an empty handle.
  AccessRules* access_rules() const;
  // Widens the page's access rules for the rest of the process (see AccessRules::add_capability).
  Status add_capability(const Capability& capability) const;

  explicit operator bool() const { return state_ != nullptr; }
  const std::shared_ptr<detail::AppState>& internal() const { return state_; }

 private:
  std::shared_ptr<void> state_slot(const std::type_info& type) const;

  std::shared_ptr<detail::AppState> state_;
};

}  // namespace kestrine::shell
