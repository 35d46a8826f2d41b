/*
 * Reads a requirements document from JSON text and accepts it only if it passes a fixed series of
 * checks. The raw size is tested before parsing, then the format marker and version, the name, and
 * the packages one by one. Last, the accepted document is written out again through the record
 * descriptions below, and that text is measured too.
 */
#include "community/server_requirements.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"

namespace kestrine::community {

namespace {

constexpr size_t kMaxDocumentBytes = 65536;
// One byte under the input limit, so a formatted document with a single line feed added still fits
// when read back: 65535 + 1 = 65536.
constexpr size_t kMaxFormattedBytes = 65535;
constexpr size_t kMaxPackages = 128;
constexpr std::string_view kRequirementsFormat = "kestrine.server-requirements";
constexpr std::string_view kNativeLoader = "kestrine";

}  // namespace

const json::RecordDesc<RequirementPackage>& json_record(const RequirementPackage&) {
  // Built once, on the first call, and shared afterwards. The unnamed parameter only selects the
  // overload by type; its value is not read.
  static const json::RecordDesc<RequirementPackage> desc{
      "RequirementPackage",
      {json::field("loader", &RequirementPackage::loader), json::field("id", &RequirementPackage::id),
       json::field("version", &RequirementPackage::version)}};
  return desc;
}

const json::RecordDesc<ServerRequirements>& json_record(const ServerRequirements&) {
  static const json::RecordDesc<ServerRequirements> desc{
      "ServerRequirements",
      {json::field("format", &ServerRequirements::format),
       json::field("schemaVersion", &ServerRequirements::schema_version),
       json::field("name", &ServerRequirements::name), json::field("packages", &ServerRequirements::packages)}};
  return desc;
}

Status validate_requirement_text(std::string_view text, std::string_view label, size_t max_characters) {
  if (is_trimmed_single_line(text, max_characters)) return {};
  return fail(
      fmt::format("{} must contain 1 to {} characters, without control characters or leading or trailing whitespace.",
                  label, max_characters));
}

std::string format_server_requirements(const ServerRequirements& document) {
  return json::to_text(document, json::kPretty);
}

Result<ServerRequirements> parse_server_requirements(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) return fail("Server requirements must be at most 64 KiB of UTF-8 JSON.");
  auto read = json::from_text<ServerRequirements>(text);
  if (!read) return fail(fmt::format("Invalid server requirements JSON: {}", read.error().message));
  ServerRequirements& document = *read;
  if (document.format != kRequirementsFormat || document.schema_version != 1) {
    return fail("Expected kestrine.server-requirements with schemaVersion 1.");
  }
  KS_TRY(validate_requirement_text(document.name, "Name", 120));
  if (document.packages.empty() || document.packages.size() > kMaxPackages) {
    return fail("Server requirements must list between 1 and 128 packages.");
  }
  std::unordered_set<std::string> seen_ids;
  for (const RequirementPackage& package : document.packages) {
    if (package.loader != kNativeLoader) return fail("Only the kestrine native package loader is supported.");
    KS_TRY(validate_requirement_text(package.id, "Package ID", 256));
    KS_TRY(validate_requirement_text(package.version, "Package version", 128));
    // The set holds lower-cased ids, and insert reports false for one already there. "Foo"
    // followed by "foo" is therefore refused, with the second id shown as it was written.
    if (!seen_ids.insert(lower_unicode(package.id)).second) {
      return fail(fmt::format("Duplicate package ID (case-insensitive): {}", package.id));
    }
  }
  // Indentation can make a document longer than the text it came from, so compact input within the
  // first limit can still fail here.
  if (format_server_requirements(document).size() > kMaxFormattedBytes) {
    return fail("The formatted requirements exceed 64 KiB. Use a smaller package list.");
  }
  // The name is a reference into the result, so a plain return would copy the document; the
  // explicit move avoids that.
  return std::move(document);
}

}  // namespace kestrine::community
