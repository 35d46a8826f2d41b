/*
 * Decides which names and paths a save folder may use, and turns a user's text into one canonical
 * folder strictly below the data folder. One name rule serves both path checks, which split their
 * text and test the segments with it. A selection passes the text checks before the disk is
 * consulted, is then resolved, and is last compared with the typed text and the data folder.
 * Nothing here changes the disk or keeps state between calls.
 */
#include "worlds/save_selection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "game_facts/reserved_paths.h"
#include "installations/installation_identity.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

// Counted in bytes: 128 two-byte letters make 256 and are refused.
constexpr size_t kNameByteLimit = 255;

// Each segment of `text` split at any of `separators`, empty ones included.
template <class F>
void for_each_segment(std::string_view text, std::string_view separators, F&& visit) {
  // "/a/" visits "", "a" and ""; an empty text visits one empty segment.
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(separators, start);
    visit(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Control characters of text that may not be UTF-8: decoded where it is, byte by byte where not
// (the component check refuses such text anyway).
bool has_any_control_character(std::string_view text) {
  if (is_valid_utf8(text)) return has_control_character(text);
  // Bytes from 0x80 up are passed over: without valid UTF-8 they cannot be told to be control
  // characters.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x1F || byte == 0x7F) return true;
  }
  return false;
}

// "a/b/" and "a/b" name the same folder.
fs::path without_trailing_separators(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // The loop also stops at "/", which has no relative part.
  return path;
}

}  // namespace

bool is_portable_file_name(std::string_view name) {
  if (name.empty() || name.size() > kNameByteLimit || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  if (!is_valid_utf8(name)) return false;
  if (has_forbidden_name_character(name) || name.find_first_of("/\\") != std::string_view::npos) return false;
  // Up to the first dot, so "nul.tar.gz" is judged as "nul"; without a dot the whole name is the
  // stem.
  const std::string_view stem = name.substr(0, name.find('.'));
  return !is_windows_device_stem(lower_ascii(stem), WindowsConsoleDevices::Refused);
}

Status check_save_relative_path(std::string_view relative) {
  bool safe = !relative.empty() && relative.find('\\') == std::string_view::npos;
  size_t segments = 0;
  if (safe) {
    // An empty segment is no portable name, so "/a", "a/" and "a//b" all fail here.
    for_each_segment(relative, "/", [&](std::string_view segment) {
      ++segments;
      if (!is_portable_file_name(segment)) safe = false;
    });
  }
  if (!safe || segments > kSavePathDepthLimit) return fail(std::string(kUnsafeSavePathMessage));
  return {};
}

Status check_save_folder_path(std::string_view path) {
  bool ordinary = !path.empty() && path.size() <= kSaveFolderTextLimit && path.front() == '/' &&
                  !has_any_control_character(path);
  if (ordinary) {
    for_each_segment(path, "/\\", [&](std::string_view segment) {
      if (segment == "." || segment == "..") ordinary = false;
    });
  }
  if (!ordinary) return fail("Select an ordinary absolute path to the complete native save folder.");

  // Every name from the root down, not only the last: the whole path must be one the game's own
  // platform could hold.
  bool portable = true;
  // Empty segments are allowed, as the leading "/" always yields one; "/a//b/" passes too. A "\"
  // inside a name is refused here.
  for_each_segment(path, "/", [&](std::string_view segment) {
    if (!segment.empty() && !is_portable_file_name(segment)) portable = false;
  });
  if (!portable) return fail("The selected save folder contains an unsafe path component.");
  return {};
}

bool is_store_folder_name(std::string_view name) {
  return name == ".kestrine-world-backups" || name.starts_with(".kestrine-world-store-");
}

Result<std::string> save_path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail("Save and backup paths must be valid Unicode.");
  return strip_verbatim_prefix(path.native());
}

Result<std::string> select_save_folder(const fs::path& data_folder, std::string_view selected) {
  KS_TRY(check_save_folder_path(selected));
  KS_TRY_ASSIGN(canonical_data, canonical_unlinked_folder(data_folder));

  // With a trailing "/", lstat would follow a link instead of reporting it, and filename() below
  // would be empty.
  const fs::path selected_path = without_trailing_separators(fs::path(selected));
  fs::path resolved;
  struct stat st;
  if (::lstat(selected_path.c_str(), &st) != 0) {
    const int code = errno;
    if (code != ENOENT && code != ENOTDIR) {
      return fail(fmt::format("Could not inspect the selected save folder: {}", os_error_text(code)),
                  kind_of_errno(code));
    }
    // Not there yet, or moved away by an interrupted restore: its parent decides where it is.
    const fs::path parent = selected_path.parent_path();
    if (parent.empty() || parent == selected_path) return fail("The selected save folder has no parent.");
    KS_TRY_ASSIGN(canonical_parent, canonical_unlinked_folder(parent));
    if (!selected_path.has_filename()) return fail("The selected save folder has no name.");
    // Nothing on disk can supply the last name's spelling, so it stays as typed.
    resolved = canonical_parent / selected_path.filename();
  } else {
    KS_TRY(refuse_linked_folder(selected_path));
    KS_TRY_ASSIGN(canonical, canonical_path(selected_path));
    resolved = std::move(canonical);
  }

  KS_TRY_ASSIGN(save_text, save_path_text(resolved));
  const std::string save_key = installations::installation_path_key(save_text);
  // Keys, not texts, are compared, so letter case may differ. A linked "/data/link/w" that
  // resolves to "/data/real/w" is refused.
  if (save_key != installations::installation_path_key(selected)) {
    return fail("The save folder resolves through a different path or alias. Select its canonical folder again.");
  }
  KS_TRY_ASSIGN(data_text, save_path_text(canonical_data));
  // The added "/" keeps siblings out: "/srv/data2/w" does not lie below "/srv/data".
  const std::string prefix = installations::installation_path_key(data_text) + "/";
  if (!save_key.starts_with(prefix) || save_key.size() == prefix.size()) {
    return fail("Choose a save folder inside the configured data folder, not the data folder itself.");
  }
  // Only the first name below the data folder is tested, which rules out everything inside a store
  // as well.
  const std::string_view below = std::string_view(save_key).substr(prefix.size());
  if (is_store_folder_name(below.substr(0, below.find('/')))) {
    return fail("The backup store cannot be selected as a native save folder.");
  }
  // The text is answered, not the key, which serves only for comparing.
  return save_text;
}

// Lengths must match too. Doubled separators make no difference, but a trailing one adds an empty
// component: "/a" and "/a/" differ.
bool same_save_folder(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace kestrine
