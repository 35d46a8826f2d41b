/*
 * Keeps the launch settings file: builds its path, encodes it, reads it back strictly and checks
 * the data folder text in it. A read goes from the folder to the file, then through parsing, the
 * match with the installation and the path rule, and yields the settings with a hash of the bytes
 * read. Missing settings are an empty answer, while settings that fail a check are an error, so a
 * caller can tell a first save from a file it must not overwrite. The lock helper serves the
 * launch folder and the data folders alike, and the caller decides how long the lock lives.
 */
#include "server/launch_settings.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/known_folders.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

// Counts UTF-8 bytes, not characters: 20,000 two-byte letters are 40,000 bytes and too long.
constexpr size_t kMaxDataFolderBytes = 32767;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The rules both forms share: length, control characters and "." or ".." components.
bool passes_common_rules(std::string_view text) {
  // Validity comes first because the loop below decodes the text. Refusing empty text here also
  // lets callers look at the first character.
  if (text.empty() || text.size() > kMaxDataFolderBytes || !is_valid_utf8(text)) return false;
  // next_scalar moves i past the character it decodes, so the loop has no step of its own.
  for (size_t i = 0; i < text.size();) {
    if (is_control_character(next_scalar(text, i))) return false;
  }
  size_t start = 0;
  // With <=, a text ending in a separator gets a last, empty component, and start then passes the
  // size and ends the loop. "/a/.." gives "", "a" and "..", and the last refuses it; empty
  // components pass.
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_path_separator(text[end])) ++end;
    const std::string_view component = text.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// "\\server\share": two backslashes, then a server name and a share name.
bool is_unc_share(std::string_view text) {
  if (!text.starts_with("\\\\")) return false;
  std::string_view rest = text.substr(2);
  const size_t server_end = rest.find_first_of("\\/");
  // For "\\srv\data" the rest is "srv\data" and server_end is 3, which leaves "data". "\\srv" has
  // no separator after the server, and "\\\data" has an empty server name.
  if (server_end == 0 || server_end == std::string_view::npos) return false;
  rest.remove_prefix(server_end + 1);
  return !rest.empty() && !is_path_separator(rest.front());
}

Error invalid_settings(std::string_view detail) {
  return Error(
      fmt::format("Server launch settings are invalid or unsupported: {}. The saved file was preserved.", detail));
}

}  // namespace

// The descriptor is built once and serves both reading and writing. A changed key or order would
// give the same settings other bytes, and so another revision when saved.
const json::RecordDesc<Settings>& json_record(const Settings&) {
  static const json::RecordDesc<Settings> desc{
      "Settings",
      {json::field("schemaVersion", &Settings::schema_version),
       json::field("installationId", &Settings::installation_id),
       json::field("executable", &Settings::executable),
       json::field("dataDirectory", &Settings::data_directory)}};
  return desc;
}

// The id goes into the name as it is, so callers pass one already resolved to an installation.
std::string launch_settings_file_name(std::string_view installation_id) {
  return fmt::format("{}.json", installation_id);
}

std::string encode_launch_settings(const Settings& settings) { return json::to_text(settings, json::kPretty); }

Result<fs::path> server_launch_folder() {
  auto roaming = platform::roaming_folder();
  if (!roaming) return fail(fmt::format("Could not find the server profile folder: {}", roaming.error().message));
  return *roaming / kServerLaunchFolderName;
}

bool server_launch_folder_missing(const fs::path& launch_folder) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link counts as present. Any other failure, such
  // as denied access, also answers false and is left for a later step to report.
  return ::lstat(launch_folder.c_str(), &st) != 0 && errno == ENOENT;
}

Status ensure_server_launch_folder(const fs::path& launch_folder) {
  return create_folder_with_parents(launch_folder, "the server profile folder");
}

Result<std::optional<StoredLaunchSettings>> read_server_launch_settings(const fs::path& launch_folder,
                                                                        std::string_view installation_id,
                                                                        std::string_view executable) {
  using None = std::optional<StoredLaunchSettings>;
  struct stat st;
  if (::lstat(launch_folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return None();
    return fail(fmt::format("Could not inspect server launch settings: {}", os_error_text(errno)),
                kind_of_errno(errno));
  }
  const std::string name = launch_settings_file_name(installation_id);
  // Tells a missing file from a linked one before the read, so the first becomes an empty answer
  // and the second an error.
  KS_TRY_ASSIGN(exists, refuse_linked_path(launch_folder, name));
  if (!exists) return None();

  auto bytes = read_small_ordinary_file(launch_folder, name, kLaunchSettingsByteLimit);
  if (!bytes) {
    using Stage = SmallFileFailure::Stage;
    const SmallFileFailure& failure = bytes.error();
    switch (failure.stage) {
      case Stage::Open:
        return fail(fmt::format("Could not read server launch settings: {}", failure.cause.message),
                    failure.cause.kind);
      case Stage::NotOrdinary:
        return fail(fmt::format("Expected an ordinary file at {}", display_path(launch_folder / name)));
      case Stage::TooLarge: return fail("Server launch settings exceed 64 KiB. The saved file was preserved.");
      // These two stages add no text of their own; the cause is passed on below as it came.
      case Stage::Inspect:
      case Stage::Read: break;
    }
    return fail(failure.cause);
  }

  auto settings = json::from_text<Settings>(*bytes);
  if (!settings) return fail(invalid_settings(settings.error().message));
  // The executable is compared as text, so another spelling of the same path does not match.
  if (settings->schema_version != 1 || settings->installation_id != installation_id ||
      settings->executable != executable) {
    return fail(
        "Server launch settings do not match this installation or use an unsupported schema. The saved file was "
        "preserved.");
  }
  // The file can be edited outside the program, so its folder must pass the rule again before use.
  KS_TRY(validate_data_folder_text(settings->data_directory));
  // The hash is of the raw bytes, not of the parsed values, so even a change of spacing gives a
  // new revision.
  return StoredLaunchSettings{std::move(*settings), sha256_hex(*bytes)};
}

Status validate_data_folder_text(std::string_view text) {
  // A drive path such as "C:\data" fails here for want of a leading '/'. A backslash still
  // separates components, so "/a\.." is refused as well.
  if (!passes_common_rules(text) || text.front() != '/') return fail(std::string(kDataFolderRule));
  return {};
}

Status validate_windows_data_folder_text(std::string_view text) {
  if (!passes_common_rules(text)) return fail(std::string(kDataFolderRule));
  // "C:\" is the shortest drive form that passes; "C:data", relative to the drive's current
  // folder, does not.
  const bool drive = text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_path_separator(text[2]);
  if (!drive && !is_unc_share(text)) return fail(std::string(kDataFolderRule));
  // Needed because "\\?\C:\data" looks like a share, with "?" as the server and "C:\data" after
  // it. "\\.\" has already failed on its "." component.
  if (text.starts_with("\\\\?\\") || text.starts_with("\\\\.\\")) return fail(std::string(kDataFolderRule));
  return {};
}

Result<platform::LockFile> open_server_lock_file(const fs::path& folder, std::string_view name) {
  // Only a failure matters here; whether the file exists is not used, since acquiring the lock
  // creates a missing one.
  KS_TRY(refuse_linked_path(folder, std::string(name)));
  const fs::path path = folder / name;
  constexpr std::string_view kNotOrdinary = "The server profile lock is not an ordinary file.";
  // A path where nothing stands is not another kind, so a first use goes on to create the file.
  auto is_other_kind = [&path] {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  };
  // A FIFO or device is never opened: opening one can block or have effects of its own.
  if (is_other_kind()) return fail(std::string(kNotOrdinary));
  auto lock = platform::LockFile::acquire(path);
  if (!lock) {
    // Something other than a file swapped in since the check above.
    if (is_other_kind()) return fail(std::string(kNotOrdinary));
    // The cause's kind is kept, so callers can still tell failures apart without reading the text.
    return fail(fmt::format("Could not lock {}. Another Manager operation may be using it: {}", display_path(path),
                            lock.error().message),
                lock.error().kind);
  }
  return std::move(*lock);
}

}  // namespace kestrine
