/*
 * Offers the same arguments to the join-link handler, if a PendingJoin is managed, with app.emit
 * as its event outlet, then to the sign-in handler regardless.
 */
#include "app/link_arguments.h"

#include "app/dispatcher.h"
#include "community/join_link.h"

namespace kestrine::app {

void handle_link_arguments(const shell::AppHandle& app, const std::vector<std::string>& argv) {
  if (auto pending = app.state<community::PendingJoin>()) {
    community::handle_join_link(*pending, argv, [&app](std::string_view event, std::string_view payload) {
      app.emit(event, payload);
    });
  }
  program_mod_site().handle_sign_in_link(argv);
}

}  // namespace kestrine::app
