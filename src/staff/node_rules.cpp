/*
 * Checks the allow and deny lists of one owner against the node syntax, the owner's entry limit
 * and, when given, a catalogue of known nodes. Problems are entries that break a rule; warnings
 * are well-formed entries that have no effect at present. Both are appended to the caller's
 * vectors, so results of several owners can be collected in one pair.
 */
#include "staff/node_rules.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace kestrine::staff {

namespace {

constexpr size_t kMaxSegmentLength = 32;

bool is_segment_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Cuts the name at its dots: `player.kick` gives `player` and `kick`. An empty name, a leading or
// trailing dot and a double dot each produce an empty segment and fail. A hyphen is refused only
// at the start of a segment.
bool is_node_name(std::string_view name) {
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(name.find('.', start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    if (segment.empty() || segment.size() > kMaxSegmentLength || segment.front() == '-') return false;
    for (char c : segment) {
      if (!is_segment_character(c)) return false;
    }
    if (end == name.size()) return true;
    start = end + 1;
  }
}

// Enough only for entries that already passed is_valid_node_rule, where a star can stand just as
// `*` or after a final dot.
bool is_pattern(std::string_view entry) { return entry.ends_with('*'); }

void evaluate_list(const NodeIndex* catalog, const RuleListOwner& owner, std::string_view list_name,
                   const std::vector<std::string>& entries, std::vector<std::string>& problems,
                   std::vector<std::string>& warnings) {
  const bool is_allow = list_name == "allow";
  // Exceeding the limit doesn't end the check, so the entries' own problems are reported in the
  // same pass.
  if (entries.size() > owner.limit) {
    problems.push_back(
        fmt::format("{} has {} {} entries; the limit is {}.", owner.label, entries.size(), list_name, owner.limit));
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& entry : entries) {
    // A repeated entry is still checked further, so its other messages appear once per occurrence.
    // The set holds views into `entries`, which stays unchanged meanwhile.
    if (!seen.insert(entry).second) {
      problems.push_back(fmt::format("{}: {} is in the {} list more than once.", owner.label, entry, list_name));
    }
    if (!is_valid_node_rule(entry)) {
      problems.push_back(fmt::format("{}: \"{}\" is not a permission node or pattern.", owner.label, entry));
      continue;
    }
    if (is_allow && owner.is_assignment && is_pattern(entry)) {
      problems.push_back(fmt::format("{}: extra allow entries must name exact nodes, not \"{}\".", owner.label, entry));
      continue;
    }
    // Patterns are never compared with the catalogue: a prefix that matches nothing yet is fine.
    if (catalog == nullptr || is_pattern(entry)) continue;
    auto found = catalog->find(entry);
    if (found != catalog->end()) {
      if (is_allow && found->second->host_only) {
        warnings.push_back(fmt::format("{}: {} is a host-only tool and can't be granted.", owner.label, entry));
      }
    } else if (is_allow) {
      warnings.push_back(fmt::format("{}: Admin does not know {}, so it ignores this entry.", owner.label, entry));
    } else {
      warnings.push_back(fmt::format("{}: Admin does not know {}. The deny entry is kept but matches nothing yet.",
                                     owner.label, entry));
    }
  }
}

}  // namespace

// Points into `nodes`, so that vector must outlive the index and not be resized. If a name occurs
// twice, the later node wins.
NodeIndex index_permission_nodes(const std::vector<PermissionNode>& nodes) {
  NodeIndex index;
  for (const PermissionNode& node : nodes) index[node.node] = &node;
  return index;
}

bool is_valid_node_rule(std::string_view entry) {
  if (entry == "*") return true;
  // Strips one `.*` and checks the rest as a name: `player.*` passes through `player`, while
  // `play*`, `.*` and `player.*.*` fail.
  if (entry.ends_with(".*")) entry.remove_suffix(2);
  return is_node_name(entry);
}

void evaluate_node_rules(const NodeIndex* catalog, const RuleListOwner& owner, const std::vector<std::string>& allow,
                         const std::vector<std::string>& deny, std::vector<std::string>& problems,
                         std::vector<std::string>& warnings) {
  // Each list has its own duplicate check and limit, so an entry in both allow and deny isn't
  // reported here.
  evaluate_list(catalog, owner, "allow", allow, problems, warnings);
  evaluate_list(catalog, owner, "deny", deny, problems, warnings);
}

}  // namespace kestrine::staff
