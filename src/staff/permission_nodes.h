// The admin plug-in's catalogue of the permission nodes it knows, permission-nodes.json in its
// folder. The plug-in alone writes it; a missing catalogue is normal (not published yet) and an
// unusable one is a problem text beside the other results, never a failed command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine::staff {

inline constexpr std::string_view kPermissionNodesFileName = "permission-nodes.json";
inline constexpr uint64_t kPermissionNodesByteLimit = 1024 * 1024;

struct PermissionNode {
  std::string node;
  std::string group;
  std::string description;
  bool sensitive = false;  // granted only by a rule that names it exactly
  bool host_only = false;  // never granted to staff

  friend bool operator==(const PermissionNode&, const PermissionNode&) = default;
};

// Reads an object (unknown keys ignored, `node` required) or an array of one to five values.
const json::RecordDesc<PermissionNode>& json_record(const PermissionNode&);

// The catalogue's content, a byte-order mark already removed: a JSON array of nodes, or an object
// whose one `nodes` member is that array. Fails with the reader's message for malformed JSON, and
// with "data did not match any variant of untagged enum NodeCatalog" when neither shape fits.
Result<std::vector<PermissionNode>> parse_node_catalog(std::string_view text);

// The catalogue, or the problem that kept it from being read.
struct NodeCatalogRead {
  std::optional<std::vector<PermissionNode>> nodes;  // none when absent or unusable
  std::optional<std::string> problem;                // none when absent or read
};

// Reads permission-nodes.json in the plug-in folder. A read failure is its own text; a parse
// failure "permission-nodes.json could not be read: {}.". Never fails the caller.
NodeCatalogRead read_permission_nodes(const std::filesystem::path& plugin_folder);

}  // namespace kestrine::staff
