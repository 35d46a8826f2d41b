/*
 * Decides whether a caller may run an operation and which paths and URLs that call may touch. The
 * constructor turns the configured scopes into patterns; authorize matches the caller against the
 * grants and returns the scopes that apply, which the path, rename and URL checks then take. In
 * those checks a matching deny entry wins over an allow entry in another scope. Capabilities and
 * picked paths can be added later under the mutex: a new capability affects later authorize calls,
 * while picked paths are looked up at each path check.
 */
#include "shell/access_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "shell/scope_patterns.h"

namespace kestrine::shell {

namespace fs = std::filesystem;

namespace {

bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [text](const std::string& pattern) { return glob_matches(pattern, text); });
}

// Either a window or a web view pattern has to match first. After that a local caller depends on
// the grant's local flag alone and a remote one on its URL patterns alone, so a grant without
// remote URLs admits no remote page.
bool grant_admits(const Grant& grant, const Caller& caller) {
  bool window = any_matches(grant.windows, caller.window) ||
                (!grant.web_views.empty() && any_matches(grant.web_views, caller.web_view));
  if (!window) return false;
  if (caller.local) return grant.local;
  return std::any_of(grant.remote_urls.begin(), grant.remote_urls.end(),
                     [&](const std::string& pattern) { return url_matches(pattern, caller.page_url); });
}

// "plugin:fs|read_file" gives "fs". Without a '|' the whole rest is the name, and an operation
// without the prefix gives an empty one.
std::string_view plugin_of(std::string_view operation) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!operation.starts_with(kPrefix)) return {};
  operation.remove_prefix(kPrefix.size());
  return operation.substr(0, operation.find('|'));
}

std::string forbidden(std::string_view path) { return fmt::format("forbidden path: {}", path); }

const std::string* entry_text(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  return value != nullptr ? value->as_string() : nullptr;
}

// The operation a permission names, or none when it is not of the form "<plug-in>:allow-<op>".
struct NamedPermission {
  std::string operation;
  bool deny = false;
};

// "fs:allow-read-file" becomes "plugin:fs|read_file", and "fs:deny-read-file" the same operation
// with deny set. Something like "fs:default" names no single operation and gives none.
std::optional<NamedPermission> parse_permission(std::string_view identifier) {
  size_t colon = identifier.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view action = identifier.substr(colon + 1);
  NamedPermission named;
  if (action.starts_with("allow-")) {
    action.remove_prefix(6);
  } else if (action.starts_with("deny-")) {
    action.remove_prefix(5);
    named.deny = true;
  } else {
    return std::nullopt;
  }
  if (action.empty()) return std::nullopt;
  std::string operation(action);
  std::replace(operation.begin(), operation.end(), '-', '_');
  named.operation = fmt::format("plugin:{}|{}", identifier.substr(0, colon), operation);
  return named;
}

}  // namespace

std::string not_allowed_message(std::string_view operation) {
  return fmt::format("Command {} not allowed by ACL", operation);
}

AccessRules::AccessRules(AccessRuleSet rules, FolderVariables variables)
    : rules_(std::move(rules)), variables_(std::move(variables)) {
  for (const auto& [id, scope] : rules_.scopes) {
    scopes_[id] = resolve(scope);
    // Keeps the next id above those in use, so a scope added later cannot replace a configured
    // one: after ids 3 and 7 it is at least 8.
    next_scope_id_ = std::max(next_scope_id_, id + 1);
  }
  for (const auto& [plugin, scope] : rules_.plugin_scopes) plugin_scopes_[plugin] = resolve(scope);
  // Operations that appear only in the denied table count as known too, so a capability may name
  // them.
  for (const auto& [operation, grants] : rules_.allowed) known_operations_.insert(operation);
  for (const auto& [operation, grants] : rules_.denied) known_operations_.insert(operation);
}

void AccessRules::add_path_patterns(std::vector<std::string>& into, std::string pattern) const {
  if (pattern.starts_with('$')) {
    size_t end = pattern.find('/');
    auto variable = variables_.find(std::string_view(pattern).substr(0, end));
    if (variable != variables_.end()) {
      // Escaped, so that a folder with a character such as '*' in its name matches only itself.
      pattern = glob_escape(variable->second.native()) + (end == std::string::npos ? "" : pattern.substr(end));
    }
  }
  into.push_back(pattern);

  // Paths are matched with their links resolved, so a folder reached through a link (a linked
  // home folder, say) is also allowed under its real location.
  LiteralPrefix prefix = literal_prefix(pattern);
  if (!prefix.literal.starts_with('/')) return;
  std::error_code error;
  // The existing part of the path is resolved and the rest kept, so a folder that does not exist
  // yet is no error. If resolving fails, the pattern added above stands alone.
  fs::path real = fs::weakly_canonical(prefix.literal, error);
  if (error || real.native() == prefix.literal) return;
  std::string variant = glob_escape(real.native());
  if (!prefix.rest.empty()) {
    // A real path that already ends in a slash, as the root does, must not get a second one.
    if (!variant.ends_with('/')) variant += '/';
    variant += prefix.rest;
  }
  into.push_back(std::move(variant));
}

// An entry may give a path, a URL or both. The result is shared as const, so calls can go on using
// it without the mutex.
std::shared_ptr<const ResolvedScope> AccessRules::resolve(const Scope& scope) const {
  auto resolved = std::make_shared<ResolvedScope>();
  for (const json::Value& entry : scope.allow) {
    if (const std::string* path = entry_text(entry, "path")) add_path_patterns(resolved->allow_paths, *path);
    if (const std::string* url = entry_text(entry, "url")) resolved->allow_urls.push_back(*url);
  }
  for (const json::Value& entry : scope.deny) {
    if (const std::string* path = entry_text(entry, "path")) add_path_patterns(resolved->deny_paths, *path);
    if (const std::string* url = entry_text(entry, "url")) resolved->deny_urls.push_back(*url);
  }
  return resolved;
}

Result<CallScopes> AccessRules::authorize(std::string_view operation, const Caller& caller) const {
  std::lock_guard lock(mutex_);
  // Denials come first: one denying grant that admits the caller refuses the call, whatever the
  // allowed table holds.
  if (auto denied = rules_.denied.find(operation); denied != rules_.denied.end()) {
    for (const Grant& grant : denied->second) {
      if (grant_admits(grant, caller)) return fail(not_allowed_message(operation));
    }
  }
  auto allowed = rules_.allowed.find(operation);
  if (allowed == rules_.allowed.end()) return fail(not_allowed_message(operation));

  CallScopes scopes;
  bool admitted = false;
  for (const Grant& grant : allowed->second) {
    if (!grant_admits(grant, caller)) continue;
    // Kept apart from the scopes, because a grant without a scope still admits the call. With no
    // scopes at all, only picked paths can pass the path checks and no URL passes.
    admitted = true;
    if (!grant.scope_id) continue;
    if (auto scope = scopes_.find(*grant.scope_id); scope != scopes_.end()) scopes.push_back(scope->second);
  }
  if (!admitted) return fail(not_allowed_message(operation));
  if (auto plugin = plugin_scopes_.find(plugin_of(operation)); plugin != plugin_scopes_.end()) {
    scopes.push_back(plugin->second);
  }
  return scopes;
}

Status AccessRules::add_capability(const Capability& capability) {
  if (capability.identifier.empty()) return fail("A capability needs an identifier.");
  if (capability.windows.empty() && capability.web_views.empty()) {
    return fail(fmt::format("The capability {} names no window or web view.", capability.identifier));
  }
  struct Resolved {
    NamedPermission named;
    std::shared_ptr<const ResolvedScope> scope;
  };
  // Every permission is checked and resolved into this list before the rules change, so a bad one
  // leaves them untouched.
  std::vector<Resolved> resolved;
  for (const CapabilityPermission& permission : capability.permissions) {
    // The operations known to these rules are fixed when they are built; a capability cannot
    // invent new ones.
    auto named = parse_permission(permission.identifier);
    if (!named || !known_operations_.contains(named->operation)) {
      return fail(fmt::format("Permission {} not found", permission.identifier));
    }
    // Resolving touches the file system (links of the scope's folders): done before the lock.
    resolved.push_back({std::move(*named), resolve(permission.scope)});
  }
  bool this_platform = capability.platforms.empty() ||
                       std::find(capability.platforms.begin(), capability.platforms.end(), "linux") !=
                           capability.platforms.end();

  std::lock_guard lock(mutex_);
  // Tested and recorded under one lock, so two simultaneous additions of the same identifier
  // cannot both succeed.
  if (capabilities_.contains(capability.identifier)) {
    return fail(fmt::format("The capability {} was added before.", capability.identifier));
  }
  capabilities_.insert(capability.identifier);
  // The identifier stays recorded for a capability meant for other platforms, so adding it again
  // is refused, but it grants nothing.
  if (!this_platform) return {};
  for (Resolved& permission : resolved) {
    std::uint64_t id = next_scope_id_++;
    scopes_[id] = std::move(permission.scope);
    Grant grant{capability.local, capability.remote_urls, capability.windows, capability.web_views, id};
    auto& table = permission.named.deny ? rules_.denied : rules_.allowed;
    table[permission.named.operation].push_back(std::move(grant));
  }
  return {};
}

void AccessRules::allow_picked(const fs::path& path, Pick pick) {
  auto normal = normalize_absolute_path(path.native());
  if (!normal) return;
  std::string literal = glob_escape(*normal);
  std::vector<std::string> patterns;
  add_path_patterns(patterns, literal);
  if (pick == Pick::Folder) add_path_patterns(patterns, literal + (literal == "/" ? "*" : "/*"));
  if (pick == Pick::FolderRecursive) add_path_patterns(patterns, literal + (literal == "/" ? "**" : "/**"));
  std::lock_guard lock(mutex_);
  // Each pick stays a separate entry at the end of the list, since its position identifies it in
  // roots_admitting.
  picked_.push_back(std::move(patterns));
}

Result<fs::path> AccessRules::resolve_undenied(const CallScopes& scopes, std::string_view path, LastComponent last,
                                               Reach reach) const {
  auto normal = normalize_absolute_path(path);
  if (!normal) return fail(forbidden(path));

  std::error_code error;
  fs::path resolved;
  // Keep resolves only the parent, so a link is judged by where it lies and not by its target. The
  // root has no last component to keep and is resolved whole.
  if (last == LastComponent::Follow || *normal == "/") {
    resolved = fs::weakly_canonical(*normal, error);
  } else {
    fs::path lexical(*normal);
    resolved = fs::weakly_canonical(lexical.parent_path(), error) / lexical.filename();
  }
  if (error) return fail(forbidden(path));

  for (const auto& scope : scopes) {
    // Both spellings are tested, so a deny entry holds whether it names the path as requested or
    // its real location.
    if (any_matches(scope->deny_paths, *normal) || any_matches(scope->deny_paths, resolved.native())) {
      return fail(forbidden(path));
    }
    if (reach == Reach::Tree) {
      // Removing or moving a folder takes along whatever a deny entry protects below it.
      std::string below = resolved.native() == "/" ? "/" : resolved.native() + "/";
      for (const std::string& pattern : scope->deny_paths) {
        if (literal_prefix(pattern).literal.starts_with(below)) return fail(forbidden(path));
      }
    }
  }
  return resolved;
}

// Scopes are numbered from 0 and picks follow them: with two scopes, the second pick is 3. The
// numbers come out ascending, as the intersection in check_rename requires.
std::vector<size_t> AccessRules::roots_admitting(const CallScopes& scopes, const fs::path& resolved) const {
  std::vector<size_t> roots;
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (any_matches(scopes[i]->allow_paths, resolved.native())) roots.push_back(i);
  }
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < picked_.size(); ++i) {
    if (any_matches(picked_[i], resolved.native())) roots.push_back(scopes.size() + i);
  }
  return roots;
}

Result<fs::path> AccessRules::check_path(const CallScopes& scopes, std::string_view path, LastComponent last,
                                         Reach reach) const {
  KS_TRY_ASSIGN(resolved, resolve_undenied(scopes, path, last, reach));
  if (roots_admitting(scopes, resolved).empty()) return fail(forbidden(path));
  // The resolved path is returned, so a caller can open the location that was checked and not the
  // text it was given.
  return resolved;
}

// Both ends must be admitted by one common root. Roots {0, 3} and {1, 3} share 3 and pass; {0} and
// {1} are refused although each path is allowed by itself. Picks are only appended, so one added
// between the two lookups does not shift the numbers.
Result<AccessRules::CheckedRename> AccessRules::check_rename(const CallScopes& scopes, std::string_view from,
                                                             std::string_view to) const {
  KS_TRY_ASSIGN(from_resolved, resolve_undenied(scopes, from, LastComponent::Keep, Reach::Tree));
  std::vector<size_t> from_roots = roots_admitting(scopes, from_resolved);
  if (from_roots.empty()) return fail(forbidden(from));
  KS_TRY_ASSIGN(to_resolved, resolve_undenied(scopes, to, LastComponent::Keep, Reach::Tree));
  std::vector<size_t> to_roots = roots_admitting(scopes, to_resolved);
  // Both lists are in ascending order.
  std::vector<size_t> shared;
  std::set_intersection(from_roots.begin(), from_roots.end(), to_roots.begin(), to_roots.end(),
                        std::back_inserter(shared));
  if (shared.empty()) return fail(forbidden(to));
  return CheckedRename{std::move(from_resolved), std::move(to_resolved)};
}

Status AccessRules::check_url(const CallScopes& scopes, std::string_view url) const {
  auto matches = [url](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [url](const std::string& pattern) { return url_matches(pattern, url); });
  };
  // The loop does not stop at the first allowing scope, because a later one may still deny the
  // URL.
  bool allowed = false;
  for (const auto& scope : scopes) {
    if (matches(scope->deny_urls)) return fail(fmt::format("url not allowed on the configured scope: {}", url));
    allowed = allowed || matches(scope->allow_urls);
  }
  if (!allowed) return fail(fmt::format("url not allowed on the configured scope: {}", url));
  return {};
}

}  // namespace kestrine::shell
