// Directory answers for the community tests, built as JSON values so each case changes one member.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrine::testing {

inline constexpr std::string_view kServerId = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";

// A server that passes every rule: dedicated, online, one component, one required mod, a
// dedicated join target.
inline json::Object sample_server(std::string_view id = kServerId, std::string_view name = "Ridge Camp") {
  return json::Object{
      {"id", std::string(id)},
      {"name", std::string(name)},
      {"description", "Friendly co-op. No griefing."},
      {"hostLabel", "Tamsin"},
      {"region", "EU West"},
      {"kind", "dedicated"},
      {"online", true},
      {"firstSeen", "2024-05-01T10:00:00Z"},
      {"lastSeen", "2024-05-02T10:00:00+00:00"},
      {"playersCurrent", 3},
      {"playersMax", 8},
      {"components", json::Array{json::Object{{"id", "Kestrine.Admin"}, {"version", "1.2.0"}}}},
      {"requiredMods", json::Array{json::Object{{"id", "Kestrine.Client"}, {"version", "0.9.1"}}}},
      {"gameBuild", "1.0.45"},
      {"settings", json::Object{{"difficulty", "Hard"}, {"pvp", false}, {"friendlyFire", true}}},
      {"hostMedianLatencyMs", 41.5},
      {"join", json::Object{{"kind", "dedicated"}, {"address", "203.0.114.7"}, {"port", 8766}}},
  };
}

inline json::Object sample_list(json::Array servers) {
  return json::Object{{"schemaVersion", 1}, {"generatedAt", "2024-05-02T10:05:00Z"}, {"servers", std::move(servers)}};
}

inline json::Object sample_detail(json::Object server) {
  return json::Object{{"schemaVersion", 1}, {"server", std::move(server)}};
}

inline json::Object sample_history(std::string_view id, json::Array samples) {
  return json::Object{{"schemaVersion", 1}, {"serverId", std::string(id)}, {"samples", std::move(samples)}};
}

inline std::string text_of(json::Object object) { return json::write(json::Value(std::move(object))); }

}  // namespace kestrine::testing
