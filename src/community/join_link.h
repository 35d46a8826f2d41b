// Join links: "kestrine://join/<server id>" given as the only process argument, at start or
// forwarded by a second start. The id waits in PendingJoin until the page takes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "community/directory_records.h"

namespace kestrine::community {

// The pending-join record: the lower-case server id of the last valid link not yet taken.
using PendingJoin = Guarded<std::optional<std::string>>;

// Sends an event with a JSON payload ("null" here) to every web view.
using EmitEvent = std::function<void(std::string_view event, std::string_view payload_json)>;

inline constexpr std::string_view kJoinPendingEvent = "community-join-pending";

// Acts only for exactly [program, link] with a valid link: stores the id lower-cased, replacing
// any pending one, and emits "community-join-pending". Anything else changes nothing.
void handle_join_link(PendingJoin& pending, const std::vector<std::string>& argv, const EmitEvent& emit);

// Takes the pending id out, or none. "Could not read the requested server." when an earlier
// holder failed.
Result<std::optional<std::string>> take_pending_community_join(PendingJoin& pending);

}  // namespace kestrine::community
