#include "mod_profile/profile_records.h"

namespace kestrine::mod_profile {

const json::RecordDesc<ArchivePin>& json_record(const ArchivePin&) {
  using P = ArchivePin;
  static const json::RecordDesc<P> desc{"ArchivePin",
                                        {
                                            json::field("id", &P::id),
                                            json::field("version", &P::version),
                                            json::field("url", &P::url),
                                            json::field("sha256", &P::sha256),
                                        }};
  return desc;
}

const json::RecordDesc<InstallObservation>& json_record(const InstallObservation&) {
  using O = InstallObservation;
  static const json::RecordDesc<O> desc{"InstallObservation",
                                        {
                                            json::field("id", &O::id),
                                            json::field("version", &O::version),
                                            json::field("enabled", &O::enabled),
                                            json::field("ownership", &O::ownership),
                                            json::field("loaderType", &O::loader_type),
                                            json::field("manifestPath", &O::manifest_path).optional().omit_when_empty(),
                                            json::field("packagePath", &O::package_path).optional().omit_when_empty(),
                                            json::field("assemblyPath", &O::assembly_path).optional().omit_when_empty(),
                                        }};
  return desc;
}

const json::RecordDesc<TargetReceipt>& json_record(const TargetReceipt&) {
  using R = TargetReceipt;
  static const json::RecordDesc<R> desc{"TargetReceipt",
                                        {
                                            json::field("relativePath", &R::relative_path).as_path(),
                                            json::field("originalSha256", &R::original_sha256).optional(),
                                            json::field("replacementSha256", &R::replacement_sha256).optional(),
                                        }};
  return desc;
}

const json::RecordDesc<PackageSource>& json_record(const PackageSource&) {
  using S = PackageSource;
  static const json::RecordDesc<S> desc{"PackageSource",
                                        {
                                            json::field("provider", &S::provider),
                                            json::field("author", &S::author).optional().omit_when_empty(),
                                            json::field("slug", &S::slug).optional().omit_when_empty(),
                                            json::field("url", &S::url).optional().omit_when_empty(),
                                        }};
  return desc;
}

const json::RecordDesc<ProfilePackage>& json_record(const ProfilePackage&) {
  using P = ProfilePackage;
  static const json::RecordDesc<P> desc{
      "ProfilePackage",
      {
          json::field("id", &P::id),
          json::field("name", &P::name),
          json::field("version", &P::version),
          json::field("dependencies", &P::dependencies),
          json::field("dependencyBasis", &P::dependency_basis),
          json::field("source", &P::source),
          json::field("ownership", &P::ownership),
          json::field("enabled", &P::enabled),
          json::field("archiveSha256", &P::archive_sha256).optional().omit_when_empty(),
          json::field("native", &P::native).optional().optional_in_array().omit_when_empty(),
      }};
  return desc;
}

const json::RecordDesc<InstallStep>& json_record(const InstallStep&) {
  using S = InstallStep;
  static const json::RecordDesc<S> desc{"InstallStep",
                                        {
                                            json::field("package", &S::package),
                                            json::field("action", &S::action),
                                            json::field("before", &S::before).optional(),
                                            json::field("status", &S::status),
                                            json::field("targets", &S::targets).optional().omit_when_empty(),
                                        }};
  return desc;
}

const json::RecordDesc<InstallPlan>& json_record(const InstallPlan&) {
  using P = InstallPlan;
  static const json::RecordDesc<P> desc{
      "InstallPlan",
      {
          json::field("id", &P::id),
          json::field("requestedRoots", &P::requested_roots),
          json::field("steps", &P::steps),
          json::field("nativePack", &P::native_pack).optional().optional_in_array().omit_when_empty(),
      }};
  return desc;
}

const json::RecordDesc<PackCheckpoint>& json_record(const PackCheckpoint&) {
  using C = PackCheckpoint;
  static const json::RecordDesc<C> desc{"PackCheckpoint",
                                        {
                                            json::field("planId", &C::plan_id),
                                            json::field("rootName", &C::root_name),
                                            json::field("workspace", &C::workspace),
                                            json::field("phase", &C::phase),
                                            json::field("beforePackages", &C::before_packages),
                                            json::field("beforeRequestedRoots", &C::before_requested_roots),
                                            json::field("receipts", &C::receipts),
                                        }};
  return desc;
}

const json::RecordDesc<ModProfile>& json_record(const ModProfile&) {
  using M = ModProfile;
  static const json::RecordDesc<M> desc{
      "ModProfile",
      {
          json::field("schemaVersion", &M::schema_version),
          json::field("gameRoot", &M::game_root),
          json::field("requestedRoots", &M::requested_roots),
          json::field("packages", &M::packages),
          json::field("archives", &M::archives),
          // Always written (null without a plan); the array form must hold it.
          json::field("pendingPlan", &M::pending_plan).optional(),
          json::field("rollback", &M::rollback).optional().optional_in_array().omit_when_empty(),
      }};
  return desc;
}

json::Value profile_package_to_value(const ProfilePackage& package) { return json::to_value(package); }

json::Value install_observation_to_value(const std::optional<InstallObservation>& observation) {
  if (!observation) return json::Value();
  return json::to_value(*observation);
}

Result<json::Value> pack_checkpoint_to_value(const std::optional<PackCheckpoint>& checkpoint) {
  if (!checkpoint) return json::Value();
  return profile_record_to_value(*checkpoint);
}

}  // namespace kestrine::mod_profile
