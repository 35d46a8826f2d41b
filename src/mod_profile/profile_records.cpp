/*
 * Maps each record type of the mod profile to its JSON fields and lets repeated writes reuse the
 * text of records that have not changed. One descriptor per type gives the JSON code its key
 * names, their order and what may be left out. Lists of packages, steps and receipts go through
 * write_remembered, which looks at a thread-local pointer: set, the texts come from one store
 * shared by the process; null, the list is written directly. A RememberRecordTexts sets that
 * pointer, holds the store's mutex for its whole life, and drops the texts it did not use when it
 * ends.
 */
#include "mod_profile/profile_records.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace kestrine::mod_profile {

namespace {

// The text of each record of one kind, by its place (depth and style) and identity.
template <class E>
class RecordTextsOf {
 public:
  // A remembered text is taken only if the whole stored record equals this one; the key alone is
  // not enough, since a step keeps its package id while its status changes.
  void write(json::Writer& writer, const E& record, std::string identity, uint64_t generation) {
    const json::WriteStyle& style = writer.style();
    // Depth and style belong in the key because the text contains its own indentation: a package
    // in `packages` and the same one in a checkpoint's `beforePackages` sit at different depths
    // and need separate texts.
    std::string key = fmt::format("{}:{}:{}:{}", writer.depth(), static_cast<int>(style.layout),
                                  static_cast<int>(style.escaping), identity);
    if (const auto known = texts_.find(key); known != texts_.end() && known->second.record == record) {
      // Without this stamp forget_unused would drop the entry when the guard ends, although it was
      // just used.
      known->second.used = generation;
      writer.raw_value(known->second.text);
      return;
    }
    // Starts at the outer writer's depth and style, so the finished string can be placed there
    // unchanged. A failure goes to the outer writer and nothing is stored.
    json::Writer nested = json::Writer::nested(style, writer.depth());
    json::write_field(nested, record);
    if (!nested.status()) return writer.fail(nested.status().error());
    // Kept only once made whole: a text that failed or stopped part-way is never reused.
    const Remembered& remembered =
        texts_.insert_or_assign(std::move(key), Remembered{record, nested.finish(), generation}).first->second;
    // An older text under the same key has been replaced by now, so each place and identity holds
    // one text at a time.
    writer.raw_value(remembered.text);
  }

  // Drops the entries not stamped with this generation. If a package was last written in
  // generation 4 and then removed from the profile, its text goes at the end of generation 5.
  void forget_unused(uint64_t generation) {
    std::erase_if(texts_, [generation](const auto& entry) { return entry.second.used != generation; });
  }

 private:
  struct Remembered {
    E record;
    std::string text;
    uint64_t used = 0;
  };
  std::unordered_map<std::string, Remembered> texts_;
};

// `in_use` covers every other member, the generation included. It is held for a guard's whole
// life, not for each lookup.
struct RecordTexts {
  std::mutex in_use;
  // Goes up by one for each guard that gets the lock, so the first one works in generation 1.
  uint64_t generation = 0;
  RecordTextsOf<ProfilePackage> packages;
  RecordTextsOf<InstallStep> steps;
  RecordTextsOf<PackReceipt> receipts;
};

RecordTexts& record_texts() {
  static RecordTexts texts;
  return texts;
}

// Non-null only while a guard on this thread holds `in_use`, which is why write_remembered can use
// the store without locking.
thread_local RecordTexts* remembered_texts = nullptr;

// The second parameter only selects the overload, so that write_remembered can be one template for
// all three record types.
RecordTextsOf<ProfilePackage>& texts_of(RecordTexts& texts, const ProfilePackage&) { return texts.packages; }
RecordTextsOf<InstallStep>& texts_of(RecordTexts& texts, const InstallStep&) { return texts.steps; }
RecordTextsOf<PackReceipt>& texts_of(RecordTexts& texts, const PackReceipt&) { return texts.receipts; }

// An identity only narrows the search. Two different records sharing one at the same place
// overwrite each other's text, which costs reuse but never gives a wrong text, as `write` compares
// the records.
std::string identity_of(const ProfilePackage& package) { return package.id; }
std::string identity_of(const InstallStep& step) { return step.package.id; }
std::string identity_of(const PackReceipt& receipt) {
  return fmt::format("{}:{}", receipt.step_index, receipt.package_id);
}

// A list of records whose texts are remembered while a RememberRecordTexts lives on this thread.
template <class E>
void write_remembered(json::Writer& writer, const std::vector<E>& records) {
  RecordTexts* texts = remembered_texts;
  if (texts == nullptr) return json::write_field(writer, records);
  writer.begin_array();
  for (const E& record : records) {
    texts_of(*texts, record).write(writer, record, identity_of(record), texts->generation);
  }
  writer.end_array();
}

}  // namespace

RememberRecordTexts::RememberRecordTexts() {
  // Must come before try_lock: trying a std::mutex that the same thread already holds is
  // undefined. The inner guard leaves `remembering_` false, so its end does not disturb the outer
  // one.
  if (remembered_texts != nullptr) return;  // an outer one on this thread already remembers
  RecordTexts& texts = record_texts();
  // Tries instead of waiting, so a write is never held up by another thread's guard.
  if (!texts.in_use.try_lock()) return;
  remembering_ = true;
  ++texts.generation;
  remembered_texts = &texts;
}

// Has to run on the thread that made the guard, since both the pointer and the mutex belong to
// that thread. Texts are pruned while the lock is still held.
RememberRecordTexts::~RememberRecordTexts() {
  if (!remembering_) return;
  RecordTexts& texts = *remembered_texts;
  texts.packages.forget_unused(texts.generation);
  texts.steps.forget_unused(texts.generation);
  texts.receipts.forget_unused(texts.generation);
  // Cleared before the unlock, because another thread may take the store right after it.
  remembered_texts = nullptr;
  texts.in_use.unlock();
}

// The argument only selects the overload. The order of the fields is both the written key order
// and the array form, so moving a line changes both.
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

// The three paths are plain text fields without as_path, so this record can be turned into a value
// without a check for failure.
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

// Both digests lack omit_when_empty, so a file that did not exist before is written with
// `originalSha256` as null, not without the key.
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

// Only `native` may be missing from the array form, so arrays of nine or ten elements fit.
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

// `before` is written as null when there is no observation, while absent `targets` leave no key at
// all.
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
          json::field("steps", &P::steps).write_with(&write_remembered<InstallStep>),
          json::field("nativePack", &P::native_pack).optional().optional_in_array().omit_when_empty(),
      }};
  return desc;
}

// No field is optional: a checkpoint without receipts still needs its empty `receipts` list.
const json::RecordDesc<PackCheckpoint>& json_record(const PackCheckpoint&) {
  using C = PackCheckpoint;
  static const json::RecordDesc<C> desc{
      "PackCheckpoint",
      {
          json::field("planId", &C::plan_id),
          json::field("rootName", &C::root_name),
          json::field("workspace", &C::workspace),
          json::field("phase", &C::phase),
          json::field("beforePackages", &C::before_packages).write_with(&write_remembered<ProfilePackage>),
          json::field("beforeRequestedRoots", &C::before_requested_roots),
          json::field("receipts", &C::receipts).write_with(&write_remembered<PackReceipt>),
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
          json::field("packages", &M::packages).write_with(&write_remembered<ProfilePackage>),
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

// Uses the checked conversion, unlike the two functions above, so a path that cannot be written
// comes back as an error.
Result<json::Value> pack_checkpoint_to_value(const std::optional<PackCheckpoint>& checkpoint) {
  if (!checkpoint) return json::Value();
  return profile_record_to_value(*checkpoint);
}

}  // namespace kestrine::mod_profile
