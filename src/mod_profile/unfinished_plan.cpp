#include "mod_profile/unfinished_plan.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/safe_fs.h"
#include "updates/update_lock.h"

namespace kestrine {

namespace {

Error incomplete_profile() {
  return Error(fmt::format(
      "{} has incomplete or unsupported data. It was preserved; restore a complete supported profile or move it aside "
      "after reviewing its pending operation.",
      kProfileLockFileName));
}

}  // namespace

// Only what the guard needs of the profile is read: its JSON form, `pendingPlan` and the
// checkpoint's `phase`. A file it cannot read that far is refused, never passed over.
Status ensure_no_unfinished_package_plan(const std::filesystem::path& installation_folder) {
  KS_TRY_ASSIGN(bytes,
                read_optional_target(installation_folder, std::string(kProfileLockFileName), kProfileLockByteLimit));
  if (bytes) {
    auto profile = json::parse(*bytes);
    if (!profile || !profile->is_object()) return fail(incomplete_profile());
    if (const json::Value* plan = profile->find("pendingPlan"); plan != nullptr && !plan->is_null()) {
      return fail(
          "This installation has an unfinished Manager package plan. Finish or roll back that plan before starting; "
          "launch does not install or recover packages.");
    }
    if (const json::Value* checkpoint = profile->find("rollback"); checkpoint != nullptr && !checkpoint->is_null()) {
      const json::Value* phase = checkpoint->find("phase");
      if (phase == nullptr || phase->as_string() == nullptr) return fail(incomplete_profile());
      if (*phase->as_string() != "available") {
        return fail("This installation has unfinished pack recovery. Finish recovery before starting.");
      }
    }
  }
  return refuse_retained_updates(installation_folder);
}

}  // namespace kestrine
