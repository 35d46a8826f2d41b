// Which other mod files a game file depends on, through the mod site's version-3 file-version
// API: the game file's number becomes the site's global version identifier, whose dependency
// information is asked for in two forms; the first answer holding a dependency list wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "nexus/request_layer.h"

namespace kestrine::nexus {

class ModSite;

// How deep below an answer's body a dependency list is looked for.
inline constexpr int kDependencySearchDepth = 4;

// A global version identifier as the page gives it: any text but one that is "." or ".." once
// trimmed. The identifier is one path segment of a request that carries the access token, and a
// dot segment would move that request to another address of the API (percent-encoding does not
// help: servers decode before they resolve).
class FileVersionId {
 public:
  FileVersionId() = default;
  // None for a dot segment.
  static std::optional<FileVersionId> from_text(std::string text);
  const std::string& text() const { return text_; }

 private:
  explicit FileVersionId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
// Read from a JSON string; a dot segment is refused as an invalid value.
Status read_field(json::Source& source, FileVersionId& out);

// Whether a trimmed identifier is "." or "..".
bool is_dot_segment(std::string_view identifier);

// Whether the object holds a non-empty list under one of the dependency names, directly or
// inside the wrappers, no deeper than kDependencySearchDepth levels below the body.
bool has_dependency_list(const json::Object& object, int depth);

struct FileDependencies {
  json::Value dependencies;
  RateLimit rate_limit;
};
const json::RecordDesc<FileDependencies>& json_record(const FileDependencies&);

// Ends with a payload (possibly one without dependencies) or with "Could not read Nexus
// dependencies for game file {}. {}" and every failure met on the way.
Result<FileDependencies> nexus_fetch_file_dependencies(ModSite& site, uint64_t file_id,
                                                       const std::optional<FileVersionId>& nexus_file_id);

}  // namespace kestrine::nexus
