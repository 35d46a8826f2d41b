/*
 * Serves new log lines to a page that polls and remembers its own position. A request picks a
 * folder and file by source, for logs with changing names the most recently written one, then
 * reads from the page's offset if it still refers to that file, or from near the end if not.
 * Expected situations, such as no log yet, come back as an answer with a problem text, while real
 * failures come back as errors. The offset returned must be handed back together with the file
 * name for the next call to continue.
 */
#include "server/server_console.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "server/launch_record.h"
#include "server/launch_settings.h"
#include "server/server_output.h"
#include "server/server_target.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

using DirCloser = decltype([](DIR* d) { ::closedir(d); });

// No file name is set and reset stays true, so a page that hands this answer back starts over on
// its next read.
ServerLogRead problem_answer(std::string problem) {
  ServerLogRead answer;
  answer.problem = std::move(problem);
  return answer;
}

// The file's last-write time as one signed count, as the listing reports it.
int64_t write_time(const struct stat& st) {
  // Whole nanoseconds, the unit the launch time is compared in: 2 seconds and 5 nanoseconds give
  // 2,000,000,005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

constexpr std::string_view kNoServerOutputYet =
    "The server has no console output here yet. Manager keeps it for each start from the Server tab.";
constexpr std::string_view kGameLogFromEarlierRun =
    "The server has not written a game log since its last start. The newest game log is from an earlier run.";

// Whether the game log was last written before this installation's latest launch with this data
// folder, so it is an earlier run's. Without a record of such a launch nothing is known to be older.
bool written_before_last_launch(const fs::path& log, std::string_view installation_id, const std::string& data_folder) {
  auto launch_folder = server_launch_folder();
  if (!launch_folder) return false;
  const auto launch = read_launch_record(*launch_folder);
  // Installation and data folder must both match, since a launch with another folder says nothing
  // about the age of this log.
  if (!launch || launch->installation_id != installation_id || launch->data_directory != data_folder) return false;
  struct stat st;
  if (::lstat(log.c_str(), &st) != 0) return false;
  // A log written at the very moment of the launch counts as the current run's.
  return write_time(st) < launch->launched_at_ns;
}

}  // namespace

const json::RecordDesc<ServerLogRead>& json_record(const ServerLogRead&) {
  static const json::RecordDesc<ServerLogRead> desc{
      "ServerLogRead",
      {json::field("file", &ServerLogRead::file), json::field("offset", &ServerLogRead::offset),
       json::field("reset", &ServerLogRead::reset), json::field("lines", &ServerLogRead::lines),
       json::field("problem", &ServerLogRead::problem)}};
  return desc;
}

bool is_game_log_name(std::string_view name) {
  const std::string lower = lower_ascii(name);
  // The shortest accepted name, sotf_log.txt, has exactly 12 characters; anything between the
  // prefix and the ending is allowed.
  return lower.size() >= 12 && lower.starts_with("sotf_log") && lower.ends_with(".txt");
}

bool is_loader_log_name(std::string_view name) {
  const std::string lower = lower_ascii(name);
  if (lower == "logoutput.log") return true;
  // The numbered form has 10 characters up to the first dot, one digit and 4 for the ending, which
  // makes 15. The fixed length keeps out names such as logoutput.12.log.
  return lower.size() == 15 && lower.starts_with("logoutput.") && lower[10] >= '1' && lower[10] <= '4' &&
         lower.ends_with(".log");
}

Result<std::optional<std::string>> find_newest_log(const fs::path& folder, bool (*is_log_name)(std::string_view)) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    // A missing folder is normal before the first run, so it means no log rather than an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("Could not inspect {}: {}", display_path(folder), os_error_text(errno)));
  }
  KS_TRY(refuse_linked_folder(folder));
  std::unique_ptr<DIR, DirCloser> listing(::opendir(folder.c_str()));
  if (!listing) return fail(fmt::format("Could not list {}: {}", display_path(folder), os_error_text(errno)));

  std::optional<std::string> newest;
  int64_t newest_time = 0;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(fmt::format("Could not list {}: {}", display_path(folder), os_error_text(errno)));
      break;
    }
    const std::string name = entry->d_name;
    if (!is_valid_utf8(name) || !is_log_name(name)) continue;
    struct stat entry_stat;
    // Looked up relative to the open folder and without following links. An entry that cannot be
    // inspected, for instance because it was just deleted, is passed over and does not fail the
    // listing.
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(entry_stat.st_mode) || S_ISLNK(entry_stat.st_mode)) continue;
    const int64_t time = write_time(entry_stat);
    // The name decides equal times, so the choice does not depend on the order in which the folder
    // lists its entries.
    if (!newest || time > newest_time || (time == newest_time && name > *newest)) {
      newest = name;
      newest_time = time;
    }
  }
  return newest;
}

Result<ServerLogRead> read_log_tail(const fs::path& folder, const std::string& name, bool continuing,
                                    uint64_t offset) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(folder, name));
  if (!exists) return problem_answer("The log file was removed. Waiting for a new one.");
  const fs::path path = folder / name;
  // O_NOFOLLOW refuses a link put in place after the check above, and O_NONBLOCK keeps the open
  // from waiting if the name is a pipe.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return fail(fmt::format("Could not open {}: {}", name, os_error_text(errno)));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(fmt::format("Could not inspect {}: {}", name, os_error_text(errno)));
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // An offset beyond the end means the file became shorter, so the old position is meaningless and
  // reading starts over.
  const bool reset = !continuing || offset > size;
  // For a file of 100,000 bytes a fresh read starts at 34,464, which is 65,536 before the end. A
  // shorter file is read from 0, where no partial first line has to be dropped.
  const uint64_t start = !reset ? offset : (size > kLogTailWindow ? size - kLogTailWindow : 0);
  if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return fail(read_error_for_path(name, os_error(errno)));
  }
  auto read = read_up_to(file.get(), kLogReadLimit);
  if (!read) return fail(read_error_for_path(name, read.error()));
  file.reset();
  const std::string_view bytes = *read;

  // A read that starts over mid-file begins inside a line, which is dropped.
  size_t begin = 0;
  if (reset && start != 0) {
    const size_t line_feed = bytes.find('\n');
    begin = line_feed == std::string_view::npos ? bytes.size() : line_feed + 1;
  }
  size_t end = begin;
  // Text after the last line feed may still be growing, so it is left for a later call. Continuing
  // at 100 with the bytes ab, line feed, cd, the answer holds ab and offset 103, and cd is read
  // again next time.
  const size_t last_line_feed = bytes.rfind('\n');
  if (last_line_feed != std::string_view::npos && last_line_feed >= begin) {
    end = last_line_feed + 1;
  } else if (bytes.size() == kLogReadLimit) {
    // One line longer than a whole read still makes progress, a piece at a time.
    end = bytes.size();
  }

  ServerLogRead answer;
  answer.file = name;
  // Positions inside the buffer are relative to the start of the read, so the start is added to
  // get a file offset.
  answer.offset = start + end;
  answer.reset = reset;
  for (std::string_view part = bytes.substr(begin, end - begin); !part.empty();) {
    const size_t line_feed = part.find('\n');
    std::string_view line = part.substr(0, line_feed);
    // A carriage return is dropped only as part of a line ending. In a piece cut from an overlong
    // line it is kept as content.
    if (line_feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    answer.lines.push_back(lossy_utf8(line));
    // Each pass removes the line and its line feed. An empty line still yields an entry, and a
    // piece without a line feed ends the loop.
    part.remove_prefix(line_feed == std::string_view::npos ? part.size() : line_feed + 1);
  }
  return answer;
}

Result<ServerLogRead> read_server_console(std::string_view executable, std::string_view installation_id,
                                          std::string_view source, const std::optional<std::string>& file,
                                          const std::optional<uint64_t>& offset) {
  KS_TRY_ASSIGN(folders, resolve_server_data_folder(executable, installation_id));
  fs::path folder;
  bool (*is_log_name)(std::string_view) = nullptr;
  std::string_view none_yet;
  if (source == "loader") {
    // Inside the installation, found ignoring letter case as the loader's platform finds it.
    KS_TRY_ASSIGN(loader_folder, resolve_game_path(folders.root, "BepInEx"));
    folder = fs::path(folders.root) / loader_folder;
    is_log_name = is_loader_log_name;
    none_yet = "No Kestrine Loader log in this server folder. The Loader is not installed here, or has not run yet.";
  } else if (source == "game") {
    if (!folders.data_folder) return problem_answer("Choose the server data folder to read its game log.");
    folder = fs::path(*folders.data_folder) / "logs";
    is_log_name = is_game_log_name;
    none_yet =
        "The server has not written a game log yet. Turn on Log files under Server settings, then start the server.";
  } else if (source == "output") {
    // Console output has one fixed file name, so this branch skips the search for the newest log
    // and answers by itself.
    if (!folders.data_folder) return problem_answer("Choose the server data folder to read its console output.");
    const fs::path data_folder(*folders.data_folder);
    KS_TRY_ASSIGN(exists, refuse_linked_path(data_folder, std::string(kServerOutputFileName)));
    if (!exists) return problem_answer(std::string(kNoServerOutputYet));
    const std::string name(kServerOutputFileName);
    const bool continuing = file && offset && *file == name;
    return read_log_tail(data_folder, name, continuing, continuing ? *offset : 0);
  } else {
    return fail("Unknown console source.");
  }
  KS_TRY_ASSIGN(newest, find_newest_log(folder, is_log_name));
  if (!newest) return problem_answer(std::string(none_yet));
  // Only the game log is compared with the last launch; a loader log is shown whatever its age.
  if (source == "game" && written_before_last_launch(folder / *newest, installation_id, *folders.data_folder)) {
    return problem_answer(std::string(kGameLogFromEarlierRun));
  }
  // When a newer log has appeared, the names differ and the old offset is ignored, so the page
  // moves to the new file with a fresh read near its end.
  const bool continuing = file && offset && *file == *newest;
  return read_log_tail(folder, *newest, continuing, continuing ? *offset : 0);
}

}  // namespace kestrine
