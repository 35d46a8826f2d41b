/*
 * Builds the desktop entry and the edited mimeapps.list as plain strings, and writes each one only
 * when it differs from what is on disk. register_link_schemes alone touches files: it writes the
 * entry first and then the list that refers to it, so a failed entry write leaves the list
 * unchanged. The entry's MimeType line and the keys in the list are built from the same schemes
 * with the same prefix, and the two must keep matching.
 */
#include "shell/deep_link.h"

#include "base/text.h"
#include "shell/file_writes.h"
#include "shell/user_folders.h"

namespace kestrine::shell {

namespace {

// Bounds the read of the old entry as well as that of the list. A longer file fails the
// registration instead of being rewritten from a part of it.
constexpr std::size_t kMimeAppsLimit = 1024 * 1024;
constexpr std::string_view kDefaultsSection = "[Default Applications]";

// An Exec argument: quoted, with the characters the quoting reserves escaped, and then the key
// file's own backslash escape on top.
Result<std::string> exec_argument(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return fail("The program's path is not valid UTF-8.");
  std::string quoted = "\"";
  for (char c : text) {
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
    // there and count as control characters. A newline let through would end the Exec line early.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("The program's path contains a control character.");
    }
    // A '%' would have to be doubled, and the desktop looks for the program under the doubled
    // name before it undoes that, so it would refuse the entry.
    if (c == '%') return fail("The program's path contains a '%' character.");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  // The second pass must see the first one's backslashes too. The path /a$b is "/a\$b" after
  // quoting and "/a\\$b" here; a single backslash in the path ends up as four.
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string entry_file_name(const LinkRegistration& registration) {
  return registration.identifier + "-handler.desktop";
}

}  // namespace

Result<std::string> link_handler_entry(const LinkRegistration& registration) {
  KS_TRY_ASSIGN(exec, exec_argument(registration.executable));
  std::string mime_types;
  for (const std::string& scheme : registration.schemes) mime_types += "x-scheme-handler/" + scheme + ';';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + registration.app_name + "\n"
         "Exec=" + exec + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + mime_types + "\n";
}

std::string with_default_handlers(std::string_view mimeapps, std::span<const std::string> mime_types,
                                  std::string_view desktop_file) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line: "a\nb\n" gives two lines, and empty input gives none.
  for (size_t start = 0; start < mimeapps.size();) {
    size_t end = mimeapps.find('\n', start);
    if (end == std::string_view::npos) end = mimeapps.size();
    lines.push_back(mimeapps.substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::string> out(lines.begin(), lines.end());
  std::vector<bool> done(mime_types.size(), false);
  bool in_defaults = false;
  std::optional<size_t> section_end;  // where missing keys go: after the section's last entry
  for (size_t i = 0; i < out.size(); ++i) {
    // Trimmed for comparing only, so a line that is not replaced keeps its own spaces and carriage
    // return.
    std::string_view line = trim(out[i]);
    if (line.starts_with('[')) {
      in_defaults = line == kDefaultsSection;
      if (in_defaults) section_end = i + 1;
      continue;
    }
    if (!in_defaults) continue;
    // Blank lines do not move the mark, so new keys land above the gap before the next section. If
    // the header occurs twice, the later section takes them.
    if (!line.empty()) section_end = i + 1;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    for (size_t m = 0; m < mime_types.size(); ++m) {
      if (key == mime_types[m]) {
        out[i] = mime_types[m] + '=' + std::string(desktop_file) + ';';
        done[m] = true;
      }
    }
  }

  std::vector<std::string> missing;
  for (size_t m = 0; m < mime_types.size(); ++m) {
    if (!done[m]) missing.push_back(mime_types[m] + '=' + std::string(desktop_file) + ';');
  }
  // With no such section, one is added at the end after a single blank line, or at the very top
  // when the file is empty.
  if (!section_end) {
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    if (!out.empty()) out.emplace_back();
    out.emplace_back(kDefaultsSection);
    section_end = out.size();
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(*section_end), missing.begin(), missing.end());

  std::string text;
  // A last line without a newline gains one here, which is enough for the caller to see a changed
  // text and write it.
  for (const std::string& line : out) text += line + '\n';
  return text;
}

Status register_link_schemes(const LinkRegistration& registration) {
  KS_TRY_ASSIGN(entry, link_handler_entry(registration));
  std::filesystem::path entry_path = data_home() / "applications" / entry_file_name(registration);
  KS_TRY_ASSIGN(old_entry, read_small_file(entry_path, kMimeAppsLimit));
  // A missing file reads as no value, which equals no string, so it is written.
  if (old_entry != entry) KS_TRY(replace_file(entry_path, entry));

  std::vector<std::string> mime_types;
  for (const std::string& scheme : registration.schemes) mime_types.push_back("x-scheme-handler/" + scheme);
  std::filesystem::path mimeapps_path = config_home() / "mimeapps.list";
  KS_TRY_ASSIGN(old_mimeapps, read_small_file(mimeapps_path, kMimeAppsLimit));
  std::string mimeapps =
      with_default_handlers(old_mimeapps.value_or(""), mime_types, entry_file_name(registration));
  if (old_mimeapps != mimeapps) KS_TRY(replace_file(mimeapps_path, mimeapps));
  return {};
}

}  // namespace kestrine::shell
