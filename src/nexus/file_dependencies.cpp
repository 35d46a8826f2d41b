/*
 * Finds the dependencies of a game file by trying version identifiers in turn until one gives an
 * answer. An identifier supplied by the caller is tried first; if it yields nothing, the site is
 * asked which identifier belongs to the file number, and that one is tried. For each identifier
 * two forms of the information are requested, and an answer with a non-empty list is preferred to
 * one without. Failures are gathered along the way and reported together only when no attempt gave
 * an answer.
 */
#include "nexus/file_dependencies.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "nexus/mod_site.h"

namespace kestrine::nexus {

namespace {

// Member names that hold dependency lists, searched first.
constexpr std::string_view kListNames[] = {
    "dependencies",      "dependency_definitions", "dependencyDefinitions", "dependency_definition",
    "dependencyDefinition", "dependency_ranges",   "dependencyRanges",      "range_definitions",
    "rangeDefinitions",  "candidate_groups",       "candidateGroups",       "ranges",
    "items",             "results",                "nodes",                 "edges",
};
// Member names of the wrappers such lists may sit in, searched next.
constexpr std::string_view kWrapperNames[] = {
    "data",
    "result",
    "payload",
    "response",
    "file_dependencies",
    "fileDependencies",
    "mod_file_dependencies",
    "modFileDependencies",
    "mod_file_dependency_response",
    "modFileDependencyResponse",
    "modFileDependencyRangesResponse",
    "modFileDependencyMaterializedResponse",
    "mod_file_dependency_ranges_response",
    "mod_file_dependency_materialized_response",
};

// The two forms of a version's dependency information, the first preferred.
constexpr std::string_view kForms[] = {"ranges/materialized", "ranges"};

// The answer of one version's dependency requests, or the failures met.
struct VersionDependencies {
  // When this is set the caller ignores the failures, which may still hold one from the form tried
  // before.
  std::optional<FileDependencies> answer;
  std::vector<std::string> failures;
};

// A body that is itself an array counts by being non-empty, whatever its elements are; a string,
// number or null never counts.
bool holds_dependency_list(const json::Value& body) {
  if (const json::Object* object = body.as_object()) return has_dependency_list(*object, 0);
  if (const json::Array* array = body.as_array()) return !array->empty();
  return false;
}

// Returns at the first form whose body holds a list. A form that fails is noted and the next one
// is tried, so one bad answer does not end the search.
VersionDependencies fetch_version_dependencies(const ApiClient& client, std::string_view identifier) {
  VersionDependencies outcome;
  // Keeps the earliest valid answer without a list while the other form still has a chance to
  // bring one.
  std::optional<FileDependencies> first_without_list;
  for (std::string_view form : kForms) {
    std::string label = fmt::format("Dependencies ({}) for version {}", form, identifier);
    http::Request request;
    request.url =
        client.url(fmt::format("/v3/mod-file-versions/{}/dependencies/{}", encode_path_segment(identifier), form));
    auto response = client.send(request);
    if (!response) {
      outcome.failures.push_back(fmt::format("{} failed: {}", label, response.error().message));
      continue;
    }
    RateLimit rate_limit = read_rate_limit(response->headers());
    if (long status = response->status(); status < 200 || status > 299) {
      outcome.failures.push_back(fmt::format("{} failed: {}", label, http::status_text(status)));
      continue;
    }
    auto body = read_strict_json(*response);
    if (!body) {
      outcome.failures.push_back(fmt::format("{} returned invalid JSON: {}", label, body.error().message));
      continue;
    }
    // Decided before the payload is taken, because the moves below empty the body or its
    // "dependencies" member.
    bool has_list = holds_dependency_list(*body);
    json::Value payload;
    // Only a "dependencies" member directly in the body is unwrapped. A list found under another
    // name or inside a wrapper leaves the whole body as the payload, so callers must be ready for
    // both shapes.
    if (json::Object* object = body->as_object(); object != nullptr && object->contains("dependencies")) {
      payload = std::move(object->find("dependencies")->second);
    } else {
      payload = std::move(*body);
    }
    if (has_list) {
      outcome.answer = FileDependencies{std::move(payload), std::move(rate_limit)};
      return outcome;
    }
    if (!first_without_list) first_without_list = FileDependencies{std::move(payload), std::move(rate_limit)};
  }
  // An answer without dependencies is an answer too.
  if (first_without_list) {
    // The failures go because the question has been answered: if the first form gave a 404 and the
    // second a body without a list, the second body is the result.
    outcome.answer = std::move(first_without_list);
    outcome.failures.clear();
  }
  return outcome;
}

// The global version identifier of a game file, trimmed; or why there is none.
Result<std::string> look_up_version(const ApiClient& client, uint64_t file_id) {
  std::string label = fmt::format("Version lookup for game file {}", file_id);
  http::Request request;
  request.url = client.url(fmt::format("/v3/games/{}/mod-file-versions/{}", kGameDomain, file_id));
  auto response = client.send(request);
  if (!response) return fail(fmt::format("{} failed: {}", label, response.error().message));
  if (long status = response->status(); status < 200 || status > 299) {
    return fail(fmt::format("{} failed: {}", label, http::status_text(status)));
  }
  auto body = read_strict_json(*response);
  if (!body) return fail(fmt::format("{} returned invalid JSON: {}", label, body.error().message));
  const json::Value* data = body->find("data");
  const json::Value* id = data != nullptr ? data->find("id") : nullptr;
  // An identifier sent as a number is treated like a missing one. The view points into the parsed
  // body, so the text is copied on return.
  std::string_view trimmed = id != nullptr && id->is_string() ? trim_unicode_whitespace(*id->as_string()) : "";
  if (trimmed.empty()) return fail(fmt::format("{} returned no global version ID", label));
  // The site's own identifier would become a path segment as well.
  if (is_dot_segment(trimmed)) return fail(fmt::format("{} returned no usable global version ID", label));
  return std::string(trimmed);
}

}  // namespace

// The test looks at the trimmed text but the text is kept as given: " .. " is refused, while " 7 "
// keeps its spaces until a fetch trims it. Empty text is accepted and later counts as no
// identifier.
std::optional<FileVersionId> FileVersionId::from_text(std::string text) {
  if (is_dot_segment(trim_unicode_whitespace(text))) return std::nullopt;
  return FileVersionId(std::move(text));
}

Status read_field(json::Source& source, FileVersionId& out) {
  // The kind is checked before the value is taken, so a number or object is reported as a wrong
  // type. On failure the output keeps its former value.
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind != json::Kind::String) return fail(source.invalid_type("a string"));
  KS_TRY_ASSIGN(scalar, source.take_scalar());
  auto id = FileVersionId::from_text(scalar.text);
  if (!id) {
    return fail(source.error(fmt::format("invalid value: {}, expected a file version identifier other than `.` or `..`",
                                         json::describe(scalar))));
  }
  out = std::move(*id);
  return {};
}

bool is_dot_segment(std::string_view identifier) { return identifier == "." || identifier == ".."; }

bool has_dependency_list(const json::Object& object, int depth) {
  // The body has depth 0, so objects at depths 0 to 3 are searched and one at depth 4 is not. In
  // {"data":{"result":{"payload":{"items":[1]}}}} the payload has depth 3 and its list is found;
  // one more wrapper would hide it. The limit also bounds the recursion on deeply nested answers.
  if (depth + 1 > kDependencySearchDepth) return false;
  // An empty array under one name does not end the search; the remaining names still get their
  // turn. An object is searched in the same way even under a list name, so
  // {"dependencies":{"nodes":[1]}} counts.
  auto decides = [&object, depth](std::string_view name) {
    auto member = object.find(name);
    if (member == object.end()) return false;
    if (const json::Array* array = member->second.as_array()) return !array->empty();
    const json::Object* inner = member->second.as_object();
    return inner != nullptr && has_dependency_list(*inner, depth + 1);
  };
  return std::any_of(std::begin(kListNames), std::end(kListNames), decides) ||
         std::any_of(std::begin(kWrapperNames), std::end(kWrapperNames), decides);
}

const json::RecordDesc<FileDependencies>& json_record(const FileDependencies&) {
  static const json::RecordDesc<FileDependencies> desc{
      "FileDependencies",
      {json::field("dependencies", &FileDependencies::dependencies),
       json::field("rate_limit", &FileDependencies::rate_limit)}};
  return desc;
}

Result<FileDependencies> nexus_fetch_file_dependencies(ModSite& site, uint64_t file_id,
                                                       const std::optional<FileVersionId>& nexus_file_id) {
  KS_TRY_ASSIGN(token, site.require_access_token());
  KS_TRY_ASSIGN(client, site.build_api_client(token));
  std::optional<std::string> preferred;
  if (nexus_file_id) {
    std::string_view trimmed = trim_unicode_whitespace(nexus_file_id->text());
    // Blank text is treated as if no identifier had been given.
    if (!trimmed.empty()) preferred = std::string(trimmed);
  }

  // One request after another, never in parallel.
  std::vector<std::string> failures;
  // Hands back the answer, or moves the attempt's failures to the shared list so the final message
  // can name them in the order they happened.
  auto try_version = [&](const std::string& identifier) -> std::optional<FileDependencies> {
    VersionDependencies found = fetch_version_dependencies(client, identifier);
    if (found.answer) return std::move(found.answer);
    failures.insert(failures.end(), std::make_move_iterator(found.failures.begin()),
                    std::make_move_iterator(found.failures.end()));
    return std::nullopt;
  };
  if (preferred) {
    if (auto found = try_version(*preferred)) return std::move(*found);
  }
  // Reached only when the caller's identifier was absent or gave no answer. If it was "9" and the
  // lookup also says "9", nothing more is sent and the message lists the two failures already met.
  auto looked_up = look_up_version(client, file_id);
  if (!looked_up) {
    failures.push_back(looked_up.error().message);
  } else if (!preferred || *looked_up != *preferred) {
    // The same identifier again has already failed.
    if (auto found = try_version(*looked_up)) return std::move(*found);
  }
  return fail(fmt::format("Could not read Nexus dependencies for game file {}. {}", file_id, fmt::join(failures, "; ")));
}

}  // namespace kestrine::nexus
