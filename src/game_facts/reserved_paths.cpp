/*
 * Decides which relative paths in a game folder may be written or removed, by turning each path
 * into a normalized key and comparing it with fixed names or with the keys of files Vortex
 * deployed. The reserved-path check comes first in both the Vortex and the native mod rules, which
 * then add their own tests. Vortex's keys come from its JSON metadata, read per call for a single
 * path or once per VortexManagedPaths object, where an atomic pointer publishes them to other
 * threads.
 */
#include "game_facts/reserved_paths.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/safe_fs.h"
#include "base/text.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVortexReservedMessage =
    "Vortex deployment metadata cannot be replaced by a native mod update.";

// `key` is `name` itself or anything below a folder of that name.
bool is_or_is_below(std::string_view key, std::string_view name) {
  // The slash test keeps siblings apart: with name "a.json", the key "a.json/x" matches but
  // "a.json.bak" does not. The size test before it keeps the index inside the key.
  return key == name || (key.size() > name.size() && key.starts_with(name) && key[name.size()] == '/');
}

// The components of a relative path as a Windows path parser sees them: separators are '/' and
// '\', empty components and "." after the first are dropped. A path with a root or drive prefix
// yields nothing, since such a first component can never be a brand folder.
std::vector<std::string_view> relative_components(std::string_view text) {
  std::vector<std::string_view> parts;
  if (!text.empty() && is_path_separator(text[0])) return parts;
  if (text.size() >= 2 && text[1] == ':') return parts;
  return path_components(text);
}

// Valid UTF-8 without the white space at its end.
std::string_view without_trailing_whitespace(std::string_view valid_utf8) {
  size_t end = 0;
  // next_scalar moves i past the character it reads, so end lands just after the last character
  // that is not white space. "a b " gives 3 and keeps the inner space; text of white space alone
  // gives an empty view.
  for (size_t i = 0; i < valid_utf8.size();) {
    if (!is_unicode_whitespace(next_scalar(valid_utf8, i))) end = i;
  }
  return valid_utf8.substr(0, end);
}

bool is_reserved_device_name(std::string_view segment) {
  // Cutting at the first dot and then trimming catches "NUL .tar.gz", whose stem becomes "nul".
  // Without a dot the whole segment is the stem.
  const std::string_view stem = without_trailing_whitespace(segment.substr(0, segment.find('.')));
  return is_windows_device_stem(lower_ascii(stem), WindowsConsoleDevices::Allowed);
}

bool is_valid_native_segment(std::string_view segment) {
  if (is_reserved_device_name(segment)) return false;
  // The empty test has to come before back(), which is undefined on an empty view.
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.back() == ' ' || segment.back() == '.') return false;
  return !has_forbidden_name_character(segment);
}

// The views point into `key`, so the string must outlive them. The result has at least one
// element: "" gives one empty component, and "a/b/" gives "a", "b" and "".
std::vector<std::string_view> key_components(const std::string& key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    parts.push_back(std::string_view(key).substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The file name's extension as the platform's path parser sees it: none for a name that starts
// with its only dot.
std::string_view extension_of(const std::string& key) {
  const std::string_view name = key_components(key).back();
  const size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz", while ".cfg" gives nothing and so does not count as a cfg file by its
  // extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

bool is_windows_device_stem(std::string_view lowered_stem, WindowsConsoleDevices console) {
  if (lowered_stem == "con" || lowered_stem == "prn" || lowered_stem == "aux" || lowered_stem == "nul") return true;
  if (console == WindowsConsoleDevices::Refused && (lowered_stem == "conin$" || lowered_stem == "conout$")) {
    return true;
  }
  if (!lowered_stem.starts_with("com") && !lowered_stem.starts_with("lpt")) return false;
  // Both prefixes are three bytes long, so the cut is in range. Bare "com" leaves an empty number,
  // and "com0" and "com10" fail the tests below, so none of them is a device.
  const std::string_view number = lowered_stem.substr(3);
  if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
  // Superscript one, two and three count as digits in device names.
  return number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
}

bool has_forbidden_name_character(std::string_view valid_utf8) {
  // Goes by whole characters because the control characters from U+0080 up take two bytes in UTF-8
  // and a byte-wise comparison would miss them.
  for (size_t i = 0; i < valid_utf8.size();) {
    const char32_t c = next_scalar(valid_utf8, i);
    if (is_control_character(c)) return true;
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') return true;
  }
  return false;
}

bool is_brand_folder_name(std::string_view name) {
  return equals_ignoring_ascii_case(name, kProductFolderName) || equals_ignoring_ascii_case(name, kMakerFolderName);
}

bool is_user_content_path(const fs::path& relative) {
  const std::vector<std::string_view> parts = relative_components(relative.native());
  // The folder itself counts as well as what lies below it: "Corvane/Mods" is user content, while
  // "Mods/a.dll" without the brand folder is not.
  return parts.size() >= 2 && is_brand_folder_name(parts[0]) &&
         (equals_ignoring_ascii_case(parts[1], "userdata") || equals_ignoring_ascii_case(parts[1], "mods"));
}

bool is_bepinex_config_path(const fs::path& path) { return path_match_key(path).starts_with("bepinex/config/"); }

bool has_settings_component(const fs::path& path) {
  // Kept in a local because the components are views into it; a temporary would be gone before the
  // loop body ran.
  const std::string key = path_match_key(path);
  for (std::string_view part : key_components(key)) {
    if (part == "userdata" || part == "config") return true;
  }
  return false;
}

bool is_user_settings_path(const fs::path& path) {
  if (has_settings_component(path)) return true;
  const std::string key = path_match_key(path);
  const std::string_view extension = extension_of(key);
  return equals_ignoring_ascii_case(extension, "ini") || equals_ignoring_ascii_case(extension, "cfg");
}

std::string canonicalize_brand_folder(std::string_view text, std::string_view spelling) {
  // Only the complete first component is compared, so "corvanes/a" comes back unchanged. With no
  // slash, the npos count makes the whole text that component.
  const size_t slash = text.find('/');
  const std::string_view first = text.substr(0, slash);
  if (!is_brand_folder_name(first)) return std::string(text);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (rest.empty()) return std::string(spelling);
  return fmt::format("{}/{}", spelling, rest);
}

std::string brand_match_key(const fs::path& relative) {
  // Makes "Corvane/Mods/a.dll" and "Kestrine/Mods/a.dll" yield the same key, so a file deployed
  // under one folder name is also recognised under the other.
  return canonicalize_brand_folder(path_match_key(relative), "kestrine");
}

Status check_reserved_update_path(const fs::path& relative) {
  KS_TRY(validate_update_path(relative));
  const std::string key = path_match_key(relative);
  const std::string_view first_segment = std::string_view(key).substr(0, key.find('/'));
  // These names are matched from the start of the key, so they are reserved at the top of the game
  // folder only: "sub/.kestrine-pack-1" passes this test.
  const bool reserved = is_or_is_below(key, "kestrine-profile.lock.json") || key.starts_with(".kestrine-profile-") ||
                        key.starts_with(".kestrine-pack-") || is_or_is_below(key, ".corvane-native-update.lock") ||
                        first_segment.starts_with(".corvane-update-");
  if (reserved) return fail(fmt::format("The archive contains a reserved update path: {}", display_path(relative)));
  if (key == kVortexMetadataName) return fail(std::string(kVortexReservedMessage));
  return {};
}

Result<VortexKeySet> read_vortex_deployment_keys(const fs::path& game_folder) {
  auto read_failure = [](std::string_view cause) {
    return fail(fmt::format("Could not read Vortex deployment metadata: {}", cause));
  };
  KS_TRY_ASSIGN(metadata, find_game_file(game_folder, fs::path(kVortexMetadataName)));
  // Most game folders have none: its absence is known from the folder's listing alone.
  if (!metadata) return VortexKeySet{};
  auto bytes = read_optional_target(game_folder, *metadata, kVortexMetadataByteLimit);
  if (!bytes) return read_failure(system_text_of_read_error(bytes.error(), game_folder / *metadata));
  VortexKeySet keys;
  // The file can vanish between the lookup and the read; that counts as having no deployment, not
  // as a failure.
  if (!*bytes) return keys;
  const std::string& text = **bytes;
  if (!is_valid_utf8(text)) return read_failure("stream did not contain valid UTF-8");
  auto document = json::parse(text);
  if (!document) return read_failure(document.error().message);

  const json::Value* files = document->find("files");
  const json::Array* entries = files != nullptr ? files->as_array() : nullptr;
  // Valid JSON without a `files` array yields no keys, and entries without a text `relPath` are
  // skipped. Unreadable or malformed metadata, in contrast, fails the call.
  if (entries == nullptr) return keys;
  for (const json::Value& entry : *entries) {
    const json::Value* rel_path = entry.find("relPath");
    const std::string* text_path = rel_path != nullptr ? rel_path->as_string() : nullptr;
    if (text_path == nullptr) continue;
    // Leading separators are dropped so that "/Mods/a.dll" is keyed as the relative "Mods/a.dll"
    // that callers ask about.
    const size_t start = text_path->find_first_not_of("/\\");
    keys.insert(brand_match_key(fs::path(start == std::string::npos ? std::string() : text_path->substr(start))));
  }
  return keys;
}

Status refuse_vortex_managed_path(const fs::path& game_folder, const fs::path& relative) {
  return VortexManagedPaths(game_folder).refuse(relative);
}

// Once the pointer is set, calls skip the mutex. The acquire load pairs with the release store
// below, so a thread that sees the pointer also sees the finished set.
Status VortexManagedPaths::refuse(const fs::path& relative) {
  const VortexKeySet* keys = read_.load(std::memory_order_acquire);
  if (keys == nullptr) {
    std::lock_guard lock(mutex_);
    // Tested again under the lock, since another thread may have filled the set while this one
    // waited. A refused path or failed read returns with `keys_` still empty, so the next call
    // tries again.
    if (!keys_) {
      KS_TRY(check_reserved_update_path(relative));
      KS_TRY_ASSIGN(read, read_vortex_deployment_keys(game_folder_));
      keys_ = std::move(read);
      // Published only after the set is in place. `keys_` is not assigned again afterwards, which
      // keeps this address valid for readers that hold no lock.
      read_.store(&*keys_, std::memory_order_release);
    }
    keys = &*keys_;
  }
  return refuse_vortex_managed_path(*keys, relative);
}

Status refuse_vortex_managed_path(const VortexKeySet& keys, const fs::path& relative) {
  KS_TRY(check_reserved_update_path(relative));
  // An exact match: a key for "mods/a.dll" does not refuse the folder "mods" itself.
  if (keys.contains(brand_match_key(relative))) {
    return fail(fmt::format(
        "{} is managed by Vortex. Its current contents were not changed; resolve its ownership in Vortex before "
        "retrying.",
        display_path(relative)));
  }
  return {};
}

Status validate_native_mod_path(const fs::path& relative) {
  KS_TRY(check_reserved_update_path(relative));
  const std::string& text = relative.native();
  // Must precede the segment checks, whose character decoding requires valid UTF-8.
  if (!is_valid_utf8(text)) return fail("Native mod paths must be valid Unicode.");
  size_t start = 0;
  // The `<=` gives a trailing separator a final empty segment: for "Mods/" start reaches 5, equal
  // to the size, and that empty segment is refused.
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_path_separator(text[end])) ++end;
    if (!is_valid_native_segment(std::string_view(text).substr(start, end - start))) {
      return fail(fmt::format("Invalid native mod path: {}", display_path(relative)));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace kestrine
