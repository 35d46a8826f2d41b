/*
 * Picks a server id out of a join link in the process arguments and parks it in a guarded slot
 * until a later call removes it.
 */
#include "community/join_link.h"

namespace kestrine::community {

namespace {
constexpr std::string_view kJoinPrefix = "kestrine://join/";
}  // namespace

void handle_join_link(PendingJoin& pending, const std::vector<std::string>& argv, const EmitEvent& emit) {
  if (argv.size() != 2) return;
  std::string_view link = argv[1];
  if (link.size() != kJoinPrefix.size() + 36 || !link.starts_with(kJoinPrefix)) return;
  std::string_view id = link.substr(kJoinPrefix.size());
  if (!is_server_id_form(id)) return;
  std::string lowered(id);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  {
    auto held = pending.lock();
    if (held.broken()) return;
    *held = std::move(lowered);
  }
  // Emitted after the block above has released the lock, so a listener can take the id at once.
  if (emit) emit(kJoinPendingEvent, "null");
}

Result<std::optional<std::string>> take_pending_community_join(PendingJoin& pending) {
  auto held = pending.lock();
  if (held.broken()) return fail("Could not read the requested server.");
  std::optional<std::string> id = std::move(*held);
  // Moving out of an optional leaves it engaged, so without the reset a second call would answer a
  // moved-from string instead of none.
  held->reset();
  return id;
}

}  // namespace kestrine::community
