/*
 * Ties the retained records to their JSON keys through one table per record type, and turns a slot
 * receipt into text and back. The tables nest: a slot receipt holds a package, and a package holds
 * its targets. A small writer beside them counts bytes against an allowance.
 */
#include "mod_profile/retained_records.h"

namespace kestrine::mod_profile {

// The unnamed parameter only selects the overload by type. The table is static, so the returned
// reference stays valid after the call. Both digests are optional here; that one must be present
// is a rule of validate_retained_package.
const json::RecordDesc<RetainedTarget>& json_record(const RetainedTarget&) {
  using T = RetainedTarget;
  static const json::RecordDesc<T> desc{"RetainedTarget",
                                        {
                                            json::field("relativePath", &T::relative_path).as_path(),
                                            json::field("originalSha256", &T::original_sha256).optional(),
                                            json::field("replacementSha256", &T::replacement_sha256).optional(),
                                            json::field("backupPath", &T::backup_path).optional().as_path(),
                                        }};
  return desc;
}

const json::RecordDesc<RetainedPackage>& json_record(const RetainedPackage&) {
  static const json::RecordDesc<RetainedPackage> desc{"RetainedPackage",
                                                      {json::field("targets", &RetainedPackage::targets)}};
  return desc;
}

const json::RecordDesc<PackReceipt>& json_record(const PackReceipt&) {
  using R = PackReceipt;
  static const json::RecordDesc<R> desc{"PackReceipt",
                                        {
                                            json::field("stepIndex", &R::step_index),
                                            json::field("packageId", &R::package_id),
                                            json::field("files", &R::files),
                                            json::field("restored", &R::restored),
                                        }};
  return desc;
}

// The workspace name and slot are stored beside the package because validate_retained_package
// needs both to judge its targets.
const json::RecordDesc<SlotReceipt>& json_record(const SlotReceipt&) {
  using S = SlotReceipt;
  static const json::RecordDesc<S> desc{"SlotReceipt",
                                        {
                                            json::field("version", &S::version),
                                            json::field("rootSha256", &S::root_sha256),
                                            json::field("workspaceName", &S::workspace_name),
                                            json::field("slot", &S::slot),
                                            json::field("package", &S::package),
                                        }};
  return desc;
}

// Only the JSON form is dealt with here; the slot range and the target rules are left to the
// package validation.
Result<SlotReceipt> deserialize_slot_receipt(std::string_view bytes) {
  // Read from the text itself, not a parsed value, so a key given twice is refused.
  return json::from_text<SlotReceipt>(bytes);
}

Result<std::string> serialize_slot_receipt(const SlotReceipt& receipt) {
  return json::to_checked_text(receipt, json::kCompact);
}

// Counts the bytes without storing them. The comparison comes before the subtraction, so the
// allowance cannot drop below zero, and a refused piece uses none of it: with 10 left, 12 bytes
// fail, and 10 bytes would still pass and leave 0.
Status LimitedReceiptWriter::write(std::string_view bytes) {
  if (bytes.size() > remaining_) return fail(std::string(kReceiptLimitExceeded));
  remaining_ -= bytes.size();
  return {};
}

}  // namespace kestrine::mod_profile
