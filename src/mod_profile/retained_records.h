// What the retained pack store keeps of one pack installation, as records:
//  - RetainedTarget: one file a package adds, replaces or removes, with its digests before and after
//    and where its original was copied in the pack workspace;
//  - RetainedPackage: the targets of one package, in the order of its prepared file changes (the
//    position of a target names its copy, so the list is never reordered);
//  - PackReceipt: the mod profile's record of one package whose originals were kept;
//  - SlotReceipt: the same target list stored a second time, as a file of its own in the pack
//    workspace, bound to the game folder, the workspace and the package's slot.
//
// PackReceipt and its parts are read by the profile's rules (from a parsed value, a repeated key
// keeping its last value). A slot receipt is read straight from its file's text, so a repeated key
// fails there, with the line and column of every fault. Every record is written as an object with
// every key, absent values as null. Readers check shape and types only; which values are valid is
// the business of the store's rules (retained_package_rules.h) and the profile validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine::mod_profile {

struct RetainedTarget {
  std::string relative_path;                     // relative to the game folder, as its text
  std::optional<std::string> original_sha256;    // none: no file existed before
  std::optional<std::string> replacement_sha256;  // none: the package leaves no file there
  std::optional<std::string> backup_path;        // relative to the pack workspace: backup\<slot>\<index>

  friend bool operator==(const RetainedTarget&, const RetainedTarget&) = default;
};

struct RetainedPackage {
  std::vector<RetainedTarget> targets;

  friend bool operator==(const RetainedPackage&, const RetainedPackage&) = default;
};

struct PackReceipt {
  uint64_t step_index = 0;  // the plan step, and the package's slot in the store
  std::string package_id;
  RetainedPackage files;
  bool restored = false;

  friend bool operator==(const PackReceipt&, const PackReceipt&) = default;
};

inline constexpr uint32_t kSlotReceiptVersion = 1;

struct SlotReceipt {
  uint32_t version = 0;
  std::string root_sha256;  // path_key_sha256 of the resolved game folder
  std::string workspace_name;
  uint64_t slot = 0;
  RetainedPackage package;

  friend bool operator==(const SlotReceipt&, const SlotReceipt&) = default;
};

const json::RecordDesc<RetainedTarget>& json_record(const RetainedTarget&);
const json::RecordDesc<RetainedPackage>& json_record(const RetainedPackage&);
const json::RecordDesc<PackReceipt>& json_record(const PackReceipt&);
const json::RecordDesc<SlotReceipt>& json_record(const SlotReceipt&);

// A slot receipt file's text: exactly one JSON value with white space around it, a repeated key
// refused, at most 127 levels of nesting. Faults carry " at line L column C".
Result<SlotReceipt> deserialize_slot_receipt(std::string_view bytes);

// The compact text the store writes (no final line feed). Fails only on a path that is not UTF-8.
Result<std::string> serialize_slot_receipt(const SlotReceipt& receipt);

// ---- Measuring against a byte budget ----

inline constexpr uint64_t kRetainedReceiptByteLimit = 4194304;  // 4 MiB
inline constexpr std::string_view kReceiptLimitExceeded = "retained pack receipt limit exceeded";

// A sink that keeps nothing but the bytes it may still take: a write of more than that fails with
// "retained pack receipt limit exceeded", so a text of exactly the budget fits.
class LimitedReceiptWriter final : public json::Sink {
 public:
  explicit LimitedReceiptWriter(uint64_t budget) : remaining_(budget) {}
  Status write(std::string_view bytes) override;
  uint64_t remaining() const { return remaining_; }

 private:
  uint64_t remaining_;
};

// Whether the compact text of `value` fits the budget, written into a LimitedReceiptWriter: the
// sink's failure or the record's own (a path that is not UTF-8) as the writer's text.
template <class T>
Status measure_compact(const T& value, uint64_t budget = kRetainedReceiptByteLimit) {
  LimitedReceiptWriter sink(budget);
  json::Writer writer(json::kCompact, sink);
  json::write_field(writer, value);
  writer.finish();
  return writer.status();
}

}  // namespace kestrine::mod_profile
