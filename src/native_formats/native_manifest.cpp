/*
 * Turns the bytes of a package manifest into a checked NativeManifest. read_native_manifest
 * settles size and encoding, has read_manifest_json build a value tree with lower-case keys, and
 * then takes the properties out one at a time through the string helpers, passing most of them to
 * a text rule. The look-ups depend on that key form, so an object built in another way would not
 * be found by the same keys. The id must be read before the name and the dependencies, which both
 * make use of it.
 */
#include "native_formats/native_manifest.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "native_formats/native_text_rules.h"

namespace kestrine::native_packages {

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// One value of manifest text at nesting `depth` (the top-level value is at 0).
Status read_manifest_value(json::TextSource& source, json::Value& out, int depth) {
  KS_TRY_ASSIGN(kind, source.peek());
  const bool container = kind == json::Kind::Array || kind == json::Kind::Object;
  // The test comes before the container is entered, which also bounds the recursion. Containers at
  // depths 0 to 15 make up the 16 levels; a plain value inside the innermost one sits at depth 16
  // and is still accepted.
  if (container && depth >= kManifestMaxDepth) {
    return fail(source.error(fmt::format("Native manifest JSON exceeds {} levels of nesting", kManifestMaxDepth)));
  }
  if (kind == json::Kind::Array) {
    KS_TRY(source.enter_array());
    json::Array array;
    for (;;) {
      KS_TRY_ASSIGN(more, source.next_element());
      if (!more) break;
      json::Value element;
      KS_TRY(read_manifest_value(source, element, depth + 1));
      array.push_back(std::move(element));
    }
    KS_TRY(source.leave_array());
    out = json::Value(std::move(array));
    return {};
  }
  if (kind == json::Kind::Object) {
    KS_TRY(source.enter_object());
    json::Object object;
    // Upper-case forms too: two keys can share one upper-case form but not one lower-case form.
    std::set<std::string, std::less<>> upper_keys;
    for (;;) {
      KS_TRY_ASSIGN(key, source.next_key());
      if (!key) break;
      std::string lower = lower_unicode(*key);
      // Either collision is enough to refuse the key: "Id" after "id" shares both forms. The
      // object would otherwise keep one of the two values and silently drop the other.
      if (!upper_keys.insert(upper_unicode(*key)).second || object.contains(lower)) {
        return fail(source.error(fmt::format("Duplicate native manifest property: {}", *key)));
      }
      json::Value member;
      KS_TRY(read_manifest_value(source, member, depth + 1));
      // The key is stored lower-cased, while the message above quotes it as the manifest wrote it.
      object.emplace(std::move(lower), std::move(member));
    }
    KS_TRY(source.leave_object());
    out = json::Value(std::move(object));
    return {};
  }
  return json::read_any(source, out);
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

Result<json::Value> read_manifest_json(std::string_view text) {
  json::TextSource source(text);
  json::Value value;
  KS_TRY(read_manifest_value(source, value, 0));
  KS_TRY(source.finish());
  return value;
}

Result<std::string> required_manifest_string(const json::Object& object, std::string_view key) {
  const auto found = object.find(key);
  const std::string* text = found == object.end() ? nullptr : found->second.as_string();
  if (text == nullptr) return fail(fmt::format("The native manifest requires a string {}.", key));
  return *text;
}

std::optional<std::string> first_manifest_string(const json::Object& object, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    // The key tables hold mixed case, so "entryAssembly" is looked up as "entryassembly", the form
    // the reader stored.
    const auto found = object.find(lower_ascii(key));
    const std::string* text = found == object.end() ? nullptr : found->second.as_string();
    // A blank or non-string value does not end the search: with "assembly" set to "" and "dll" to
    // "Foo.dll", the answer is "Foo.dll".
    if (text != nullptr && !is_blank(*text)) return *text;
  }
  return std::nullopt;
}

Result<std::vector<NativeDependency>> read_manifest_dependencies(const json::Value* value, std::string_view own_id) {
  std::vector<NativeDependency> dependencies;
  // An absent property means no dependencies. A JSON null is a value that is not an object, so it
  // is refused below.
  if (value == nullptr) return dependencies;
  const json::Object* object = value->as_object();
  if (object == nullptr) return fail("kestrineDependencies must be an object.");
  for (const auto& [key, member] : *object) {
    // Stricter than the top level of the manifest: an unknown field is an error here, so a
    // misspelt "required" is reported as such.
    if (key != "schemaversion" && key != "required") return fail("Unknown field in kestrineDependencies.");
  }
  const json::Value* schema = value->find("schemaversion");
  const uint64_t* schema_version = schema == nullptr ? nullptr : schema->as_unsigned();
  if (schema_version == nullptr || *schema_version != 1) {
    return fail("kestrineDependencies.schemaVersion must be the integer 1.");
  }
  const json::Value* required = value->find("required");
  const json::Array* entries = required == nullptr ? nullptr : required->as_array();
  if (entries == nullptr) return fail("kestrineDependencies.required must be an array.");
  // The count is tested before any entry is looked at, which bounds the work of the loop.
  if (entries->size() > kNativeDependencyLimit) {
    return fail(fmt::format("At most {} required native dependencies may be declared.", kNativeDependencyLimit));
  }

  std::set<std::string, std::less<>> seen_ids;  // ASCII lower-case
  for (const json::Value& entry : *entries) {
    const json::Object* fields = entry.as_object();
    if (fields == nullptr) return fail("Each native dependency must be an object.");
    for (const auto& [key, member] : *fields) {
      if (key != "id" && key != "version") return fail("Unknown field in a native dependency.");
    }
    KS_TRY_ASSIGN(id, required_manifest_string(*fields, "id"));
    KS_TRY(check_native_id(id));
    KS_TRY_ASSIGN(version, required_manifest_string(*fields, "version"));
    KS_TRY(check_native_version(version));
    // Ids are compared ignoring ASCII case, so "Foo" and "foo" are duplicates even at different
    // versions. The message needs `id`, which is why it is moved out afterwards.
    if (equals_ignoring_ascii_case(id, own_id) || !seen_ids.insert(lower_ascii(id)).second) {
      return fail(fmt::format("Duplicate or self-referencing native dependency: {}", id));
    }
    dependencies.push_back({std::move(id), std::move(version)});
  }
  return dependencies;
}

Result<NativeManifest> read_native_manifest(std::string_view bytes) {
  // Measured before the byte order mark is removed, so the mark's three bytes count towards the
  // limit.
  if (bytes.size() > kManifestMaxBytes) return fail("The native manifest exceeds 512 KiB.");
  if (bytes.starts_with(kUtf8ByteOrderMark)) bytes.remove_prefix(kUtf8ByteOrderMark.size());
  // Must come before parsing, so that the JSON reader and the text rules work on valid UTF-8.
  if (!is_valid_utf8(bytes)) return fail("Native package manifests must use UTF-8 encoding.");
  auto document = read_manifest_json(bytes);
  if (!document) return fail(fmt::format("Invalid native manifest JSON: {}", document.error().message));
  const json::Object* object = document->as_object();
  if (object == nullptr) return fail("The native manifest must be a JSON object.");

  NativeManifest manifest;
  KS_TRY_ASSIGN(id, required_manifest_string(*object, "id"));
  KS_TRY(check_native_id(id));
  manifest.id = std::move(id);
  KS_TRY_ASSIGN(version, required_manifest_string(*object, "version"));
  KS_TRY(check_native_version(version));
  manifest.version = std::move(version);

  // Compared as written: " Library" is not a library.
  const std::optional<std::string> type = first_manifest_string(*object, kManifestTypeKeys);
  if (type && matches_any_ignoring_ascii_case(*type, kLibraryTypeNames)) {
    return fail("Library-only packages cannot be installed as executable native mods.");
  }

  // The fallback needs manifest.id to be set already. An id that stands in for the name has to
  // pass the package name rule as well.
  manifest.name = first_manifest_string(*object, kManifestNameKeys).value_or(manifest.id);
  KS_TRY(check_native_package_name(manifest.name));

  const std::optional<std::string> assembly = first_manifest_string(*object, kManifestAssemblyKeys);
  if (!assembly) return fail("The native manifest must explicitly declare a relative DLL path.");
  KS_TRY_ASSIGN(assembly_path, check_native_package_path(*assembly));
  // The ending is tested on the path that check_native_package_path answered, which is also the
  // one stored, and in any letter case: "Foo.DLL" passes.
  if (!lower_ascii(assembly_path).ends_with(".dll")) return fail("The declared native assembly path must end in .dll.");
  manifest.assembly_path = std::move(assembly_path);

  const std::optional<std::string> entry_type = first_manifest_string(*object, kManifestEntryTypeKeys);
  if (!entry_type) return fail("The native manifest must explicitly declare an entrypoint type.");
  // A non-blank string is the whole requirement here; the text goes through no further rule.
  manifest.entry_type = *entry_type;

  // Takes manifest.id and not the local `id`, which was moved from above. With an empty own id a
  // package could list itself unnoticed.
  KS_TRY_ASSIGN(dependencies, read_manifest_dependencies(document->find("kestrinedependencies"), manifest.id));
  manifest.dependencies = std::move(dependencies);
  return manifest;
}

}  // namespace kestrine::native_packages
