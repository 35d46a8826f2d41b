/*
 * Checks single pieces of text against the shared rules and answers with a fixed sentence, or with
 * the offending path, when one is broken. The public checks are built from small helpers: one
 * character rule serves IDs and folders, and the path check splits its text and applies the
 * component rule to each part. Helpers that decode Unicode rely on valid UTF-8, so each check
 * tests that before it trims, counts units or looks for control characters. Nothing is kept
 * between calls.
 */
#include "native_formats/native_text_rules.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "game_facts/reserved_paths.h"

namespace kestrine::native_packages {

namespace {

constexpr std::string_view kIdRule =
    "Native IDs must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens.";
constexpr std::string_view kVersionRule =
    "Native versions must contain 1–256 UTF-16 units without surrounding whitespace or control characters.";
constexpr std::string_view kNameRule = "The native package name must be nonblank, bounded text without control characters.";
constexpr std::string_view kFolderRule =
    "The native package folder must contain 1–96 ASCII letters, digits, dots, underscores, or hyphens.";
constexpr std::string_view kHashRule = "Native archive hashes must be 64 lowercase hexadecimal characters.";
constexpr std::string_view kPathLengthRule = "Native package paths exceed the Win32 path length limit.";

// Explicit ranges instead of the locale-dependent isalnum. Bytes of a multi-byte UTF-8 character
// fall outside every range, so an accented letter is refused.
bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The size test counts bytes, which equals characters here because only ASCII passes: 96 letters
// are accepted, 97 are not, nor is empty text.
bool follows_id_characters(std::string_view text) {
  if (text.empty() || text.size() > kNativeIdMaxBytes) return false;
  for (char c : text) {
    if (!is_id_character(c)) return false;
  }
  return true;
}

// next_scalar moves `i` past the character it returns, which is why the loop has no step of its
// own. The text must already be valid UTF-8.
bool has_control_character(std::string_view valid_utf8) {
  for (size_t i = 0; i < valid_utf8.size();) {
    if (is_control_character(next_scalar(valid_utf8, i))) return true;
  }
  return false;
}

// The component's device stem: its text before the first '.', lower-cased, trailing spaces removed.
std::string device_stem(std::string_view component) {
  // Without a dot, find gives npos and substr keeps the whole component. "AUX .tar.gz" becomes
  // "aux " here and "aux" once the trailing space is gone.
  std::string stem = lower_unicode(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  return stem;
}

bool is_safe_component(std::string_view component) {
  // Tested first because back() below needs a non-empty component. This also refuses doubled,
  // leading and trailing slashes, since they produce an empty component.
  if (component.empty() || component == "." || component == "..") return false;
  if (count_utf16_units(component) > kNativePathComponentMaxUnits) return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  if (has_forbidden_name_character(component)) return false;
  if (is_windows_device_stem(device_stem(component), WindowsConsoleDevices::Refused)) return false;
  // Version control and editor folders, and the loader's switched-off files, are never installed.
  const std::string lowered = lower_unicode(component);
  // Compared in lower case, so "Foo.dll.DISABLED" is refused too. A folder named plain "disabled"
  // passes, because only "_disabled" and the dotted ending count.
  return lowered != ".git" && lowered != ".vs" && lowered != "_disabled" && !lowered.ends_with(".disabled") &&
         !lowered.ends_with(".pending");
}

}  // namespace

Status check_native_id(std::string_view id) {
  if (!follows_id_characters(id)) return fail(std::string(kIdRule));
  return {};
}

Status check_native_version(std::string_view version) {
  // The order of the && terms matters: UTF-8 validity is settled before the text is decoded. Units
  // are not characters: 128 emoji of two UTF-16 units each reach the limit of 256.
  const bool valid = !version.empty() && is_valid_utf8(version) && trim_unicode_whitespace(version) == version &&
                     count_utf16_units(version) <= kNativeVersionMaxUnits && !has_control_character(version);
  if (!valid) return fail(std::string(kVersionRule));
  return {};
}

Status check_native_package_name(std::string_view name) {
  // Trimming only detects a blank name; the name itself is left as it was, with any outer white
  // space.
  const bool valid = name.size() <= kNativeNameMaxBytes && is_valid_utf8(name) &&
                     !trim_unicode_whitespace(name).empty() && !has_control_character(name);
  if (!valid) return fail(std::string(kNameRule));
  return {};
}

Result<std::string> check_native_package_path(std::string_view path) {
  std::string normalized(path);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  // Runs on the '/' form and before the other checks, so a reserved path gets this check's own
  // error even when another rule is broken as well.
  KS_TRY(check_reserved_update_path(std::filesystem::path(normalized)));
  // The path may not be valid UTF-8 when this is called, so it is made printable before it goes
  // into the message.
  auto unsafe = [&] { return fail(fmt::format("Unsafe or disabled native package path: {}", lossy_utf8(normalized))); };
  // Text from archives may not be Unicode at all; such a name can never be installed as written.
  if (!is_valid_utf8(normalized)) return unsafe();
  if (count_utf16_units(normalized) > kNativePathMaxUnits) return fail(std::string(kPathLengthRule));
  size_t start = 0;
  // "a/b" yields "a", moves start to 2, yields "b" and stops because no slash is left. "a/" also
  // yields a last, empty component, which is refused.
  for (;;) {
    const size_t slash = normalized.find('/', start);
    const std::string_view component =
        std::string_view(normalized).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!is_safe_component(component)) return unsafe();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return normalized;
}

Status check_native_package_folder(std::string_view folder) {
  if (!follows_id_characters(folder)) return fail(std::string(kFolderRule));
  return {};
}

Status check_archive_sha256(std::string_view sha256) {
  bool valid = sha256.size() == 64;
  for (char c : sha256) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!valid) return fail(std::string(kHashRule));
  return {};
}

// Expects a bare file name; a full path would match nothing, as no candidate contains a slash.
bool is_manifest_file_name(std::string_view name) { return matches_any_ignoring_ascii_case(name, kManifestFileNames); }

bool matches_any_ignoring_ascii_case(std::string_view text, std::span<const std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    if (equals_ignoring_ascii_case(text, candidate)) return true;
  }
  return false;
}

}  // namespace kestrine::native_packages
