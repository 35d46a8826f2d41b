// The page's access rules: which plug-in operations a page may call, and the file and URL scopes
// those operations are held to. The page is untrusted; these rules are checked here, before a
// plug-in runs, never in the page. Free of GTK so the rules can be tested without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kestrine::shell {

// Allow and deny entries, each a JSON object with one key: "path" (a glob pattern, see
// scope_patterns.h; it may start with a folder variable such as "$APPCACHE") or "url" (a URL
// pattern).
struct Scope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

// One permission for an operation: which pages and windows it admits and the scope it brings.
struct Grant {
  bool local = true;                     // admits the application's own pages
  std::vector<std::string> remote_urls;  // URL patterns of other pages it admits
  std::vector<std::string> windows;      // window-label patterns
  std::vector<std::string> web_views;    // web-view label patterns; none: any web view of a matching window
  std::optional<std::uint64_t> scope_id;
};

// The compiled-in rules, resolved. Operations are named as the page calls them,
// "plugin:<plug-in>|<operation>".
struct AccessRuleSet {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> scopes;
  std::map<std::string, Scope, std::less<>> plugin_scopes;  // by plug-in name, for all its operations
};

// A capability added at run time. Permissions are named "<plug-in>:allow-<operation>" or
// "<plug-in>:deny-<operation>", the operation with '-' for '_' ("fs:allow-read-text-file").
struct CapabilityPermission {
  std::string identifier;
  Scope scope;
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> web_views;
  std::vector<std::string> platforms;  // none: every platform
  std::vector<CapabilityPermission> permissions;
};

// Who makes a call.
struct Caller {
  std::string window;
  std::string web_view;
  bool local = false;    // the page comes from the application's own origin
  std::string page_url;  // matched against remote URL patterns when not local
};

// A scope with its folder variables resolved and every path pattern also in its form with the
// links of its literal folders resolved, so a path is matched after its own links are resolved.
struct ResolvedScope {
  std::vector<std::string> allow_paths;
  std::vector<std::string> deny_paths;
  std::vector<std::string> allow_urls;
  std::vector<std::string> deny_urls;
};

// The scopes that came with one authorised call.
using CallScopes = std::vector<std::shared_ptr<const ResolvedScope>>;

// Whether a path's own last component is resolved when it is a link: reads and writes act on
// what the link points to, removing and renaming act on the link itself.
enum class LastComponent { Follow, Keep };

// What a call acts on: the entry alone, or the entry with everything below it (a recursive
// removal, a rename), which must then hold no denied folder either.
enum class Reach { Entry, Tree };

// Folder variables usable at the start of a path pattern, e.g. {"$APPCACHE", "/home/u/.local/share/id"}.
using FolderVariables = std::map<std::string, std::filesystem::path, std::less<>>;

// Thread-safe; the rules only grow.
class AccessRules {
 public:
  AccessRules(AccessRuleSet rules, FolderVariables variables);

  // The scopes the call may use, or "Command {operation} not allowed by ACL". A matching deny
  // grant wins over every allow grant.
  Result<CallScopes> authorize(std::string_view operation, const Caller& caller) const;

  // Merges the capability's permissions into the rules, all or nothing. Fails for a capability
  // without identifier, one whose identifier was added before, one that names no window or web
  // view, and for a permission that names no operation of these rules.
  Status add_capability(const Capability& capability);

  // Files and folders the user picked in a dialog: reachable by every file-system operation for
  // the rest of the process. A folder brings its direct contents, or everything below it.
  enum class Pick { File, Folder, FolderRecursive };
  void allow_picked(const std::filesystem::path& path, Pick pick);

  // The path a file-system call acts on: normalised, its links resolved, outside every deny
  // entry and inside an allow entry of `scopes` or of the picked paths. Otherwise
  // "forbidden path: {path as sent}".
  Result<std::filesystem::path> check_path(const CallScopes& scopes, std::string_view path,
                                           LastComponent last = LastComponent::Follow,
                                           Reach reach = Reach::Entry) const;

  // The two paths of a rename, each checked as check_path checks them (the last component kept,
  // and what lies below held to the deny entries), and both under one and the same granted root:
  // one scope, or one picked path. A path outside the rules is refused as check_path refuses it,
  // and a move from one root into another as "forbidden path: {new path as sent}", so the page
  // cannot carry a file into a folder where it may not write one.
  struct CheckedRename {
    std::filesystem::path from;
    std::filesystem::path to;
  };
  Result<CheckedRename> check_rename(const CallScopes& scopes, std::string_view from, std::string_view to) const;

  // Succeeds when the URL matches an allow entry of `scopes` and no deny entry; otherwise
  // "url not allowed on the configured scope: {url}".
  Status check_url(const CallScopes& scopes, std::string_view url) const;

 private:
  std::shared_ptr<const ResolvedScope> resolve(const Scope& scope) const;
  void add_path_patterns(std::vector<std::string>& into, std::string pattern) const;
  // The path normalised and its links resolved, refused when it or what lies below it (for
  // Reach::Tree) is denied; not yet matched against any allow entry.
  Result<std::filesystem::path> resolve_undenied(const CallScopes& scopes, std::string_view path, LastComponent last,
                                                 Reach reach) const;
  // The granted roots whose allow entries match a resolved path: the positions of its scopes in
  // `scopes`, then scopes.size() + the position of each pick that matches.
  std::vector<size_t> roots_admitting(const CallScopes& scopes, const std::filesystem::path& resolved) const;

  mutable std::mutex mutex_;
  AccessRuleSet rules_;
  FolderVariables variables_;
  std::map<std::uint64_t, std::shared_ptr<const ResolvedScope>> scopes_;
  std::map<std::string, std::shared_ptr<const ResolvedScope>, std::less<>> plugin_scopes_;
  std::set<std::string, std::less<>> known_operations_;
  std::set<std::string, std::less<>> capabilities_;
  std::uint64_t next_scope_id_ = 1;
  std::vector<std::vector<std::string>> picked_;  // the patterns of each pick
};

// "Command {operation} not allowed by ACL"
std::string not_allowed_message(std::string_view operation);

}  // namespace kestrine::shell
