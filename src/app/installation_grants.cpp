/*
 * Turns the root of a selected installation into a file-system capability and hands it to the
 * shell. The overload taking the app handle supplies the process-wide list and the app's
 * add_capability to the general one. That one stops early for an unusable or already listed root,
 * and otherwise records the root once the add succeeds.
 */
#include "app/installation_grants.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/context.h"
#include "shell/scope_patterns.h"

namespace kestrine::app {

GrantedInstallationRoots& granted_installation_roots() {
  static GrantedInstallationRoots roots;
  return roots;
}

shell::Capability installation_capability(std::string_view root, std::size_t number) {
  const std::string escaped = shell::glob_escape(root);
  const shell::Scope scope{{json::Object{{"path", json::Value(escaped)}},
                            json::Object{{"path", json::Value(escaped + "/**")}}},
                           {}};
  shell::Capability capability;
  capability.identifier = fmt::format("installation-{}", number);
  capability.local = true;
  capability.windows = {kMainWindow};
  // Writing text files stays outside: the page only scans, creates folders, removes and renames here.
  for (const char* permission : {"fs:allow-exists", "fs:allow-read-dir", "fs:allow-read-text-file", "fs:allow-mkdir",
                                 "fs:allow-remove", "fs:allow-rename"}) {
    capability.permissions.push_back({permission, scope});
  }
  return capability;
}

void grant_installation_fs_scope(GrantedInstallationRoots& roots, const AddCapability& add,
                                 const std::optional<installations::TargetInspection>& selected) {
  if (!selected || !selected->available || !selected->root) return;
  const std::string root = *selected->root;

  // A holder that failed part-way left at most an unrecorded grant behind, which is retried.
  auto held = roots.lock();
  if (std::find(held->begin(), held->end(), root) != held->end()) return;
  // The size before the push is the number: the first grant is installation-0, the next
  // installation-1. A failed add leaves the size unchanged, so that number is used again.
  if (add(installation_capability(root, held->size()))) held->push_back(root);
}

void grant_installation_fs_scope(const shell::AppHandle& app,
                                 const std::optional<installations::TargetInspection>& selected) {
  auto add = [&app](const shell::Capability& capability) { return app.add_capability(capability); };
  grant_installation_fs_scope(granted_installation_roots(), add, selected);
}

}  // namespace kestrine::app
