// An installation folder for the staff tests, with its executable, id and the admin plug-in's
// files written on demand.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "fixtures/temp_tree.h"
#include "installations/installation_identity.h"
#include "staff/permissions_document.h"

namespace kestrine::testing {

// The id is derived from the root path once the executable has been written, so the folder already
// exists by then. The executable holds just the letters MZ and cannot be run. The write methods
// are const although they change files on disk, so a const installation can still be filled.
class StaffInstallation {
 public:
  explicit StaffInstallation(std::string_view executable_name = "SonsOfTheForestDS.exe") {
    tree_.write(std::string("game/") + std::string(executable_name), "MZ");
    root_ = tree_.path("game").string();
    executable_ = root_ + "/" + std::string(executable_name);
    id_ = installations::installation_identity(root_);
  }

  const TempTree& tree() const { return tree_; }
  const std::string& root() const { return root_; }
  const std::string& executable() const { return executable_; }
  const std::string& id() const { return id_; }
  // Only joins paths and creates nothing, so a test can ask for a file that must not exist. Pass a
  // relative path: std::filesystem lets an absolute one replace the root.
  std::filesystem::path path(std::string_view relative) const { return std::filesystem::path(root_) / relative; }
  std::filesystem::path plugin() const { return path("BepInEx/plugins/CorvaneAdminTool"); }
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const {
    return tree_.write("game/" + std::string(relative), bytes);
  }
  std::filesystem::path write_plugin_file(std::string_view name, std::string_view bytes) const {
    return write("BepInEx/plugins/CorvaneAdminTool/" + std::string(name), bytes);
  }

 private:
  TempTree tree_;
  std::string root_;
  std::string executable_;
  std::string id_;
};

// A policy without problems: one role, one assignment.
inline staff::Policy valid_staff_policy() {
  staff::Policy policy;
  policy.format = "kestrine.admin.permissions";
  policy.schema_version = 1;
  policy.defaults = {true, 100, std::nullopt};
  policy.game_role_map.owner = "owner";
  // The game role map and the assignment both refer to this id, so rename it in all three places
  // or validation reports a missing role.
  policy.roles.push_back({"owner", "Owner", 900, {}, {"*"}, {}});
  staff::Assignment assignment;
  assignment.steam_id = "76561197960265728";
  assignment.role = "owner";
  policy.assignments.push_back(assignment);
  return policy;
}

}  // namespace kestrine::testing
