// Server requirement documents: the exact native package versions a server asks its players to
// have. Every document the page opens, pastes or composes passes through here; the reader only
// validates, it never changes, sorts or completes what it was given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace kestrine::community {

struct RequirementPackage {
  std::string loader;
  std::string id;
  std::string version;

  friend bool operator==(const RequirementPackage&, const RequirementPackage&) = default;
};

struct ServerRequirements {
  std::string format;
  uint32_t schema_version = 0;
  std::string name;
  std::vector<RequirementPackage> packages;

  friend bool operator==(const ServerRequirements&, const ServerRequirements&) = default;
};

const json::RecordDesc<RequirementPackage>& json_record(const RequirementPackage&);
const json::RecordDesc<ServerRequirements>& json_record(const ServerRequirements&);

// The text is not empty, has no Unicode white space at either end, at most `max_characters` scalar
// values and no character below U+0020 or from U+007F to U+009F; else "{label} must contain 1 to
// {max} characters, without control characters or leading or trailing whitespace.".
Status validate_requirement_text(std::string_view text, std::string_view label, size_t max_characters);

// The indented form a document is measured by (two spaces, no final line feed).
std::string format_server_requirements(const ServerRequirements& document);

// The `parse_server_requirements` command: the document read strictly from `text` and checked
// against its rules; the first failure is the answer.
Result<ServerRequirements> parse_server_requirements(std::string_view text);

}  // namespace kestrine::community
