#include "server/server_output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/durable_write.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "platform/process_launcher.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTailWindow = 64 * 1024;

// Writes all of `bytes`; false once a write fails.
bool write_all(int output, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(output, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string server_output_gap_note(uint64_t left_out) {
  return "[" + std::to_string(left_out) + " bytes of console output were left out here.]\n";
}

void relay_server_output(int input, int output, uint64_t limit, uint64_t tail_limit) {
  char block[64 * 1024];
  uint64_t kept = 0;
  bool writing = true;
  bool cut = false;
  // The output after the cut: its last tail_limit bytes, and how many went before them.
  std::string tail;
  uint64_t left_out = 0;
  // Whether what was written last ends a line.
  bool line_ended = true;
  for (;;) {
    const ssize_t n = ::read(input, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writing) continue;
    size_t take = 0;
    if (!cut) {
      take = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), limit - kept));
      writing = write_all(output, block, take);
      kept += take;
      if (take > 0) line_ended = block[take - 1] == '\n';
      if (writing && take < static_cast<size_t>(n)) {
        writing = write_all(output, kServerOutputCutNote.data(), kServerOutputCutNote.size());
        cut = true;
        line_ended = true;
      }
    }
    if (!cut) continue;
    tail.append(block + take, static_cast<size_t>(n) - take);
    // Trimmed in large steps, so a flood costs few moves of the kept bytes.
    if (tail.size() >= 2 * tail_limit) {
      const size_t drop = tail.size() - tail_limit;
      tail.erase(0, drop);
      left_out += drop;
    }
  }
  if (!writing) return;
  // A last line without a line end would never count as complete for a reader that follows the
  // file by whole lines, and the Console tab would never show it.
  if (!cut) {
    if (!line_ended) write_all(output, "\n", 1);
    return;
  }
  if (tail.size() > tail_limit) {
    const size_t drop = tail.size() - tail_limit;
    tail.erase(0, drop);
    left_out += drop;
  }
  std::string_view last = tail;
  if (left_out > 0) {
    // Cut in the middle of a line, the part of it is left out as well.
    const size_t line_feed = last.find('\n');
    const size_t piece = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    last.remove_prefix(piece);
    const std::string note = server_output_gap_note(left_out + piece);
    if (!write_all(output, note.data(), note.size())) return;
  }
  if (!write_all(output, last.data(), last.size())) return;
  if (!last.empty() && !last.ends_with('\n')) write_all(output, "\n", 1);
}

Result<fs::path> server_output_relay_program() {
  char self[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof self) return fail(os_error(n < 0 ? errno : ENAMETOOLONG));
  return fs::path(std::string(self, static_cast<size_t>(n))).parent_path() / kServerOutputRelayName;
}

Result<ServerOutput> start_server_output(const fs::path& data_folder) {
  KS_TRY_ASSIGN(relay, server_output_relay_program());
  KS_TRY_ASSIGN(folder, open_folder_no_follow(data_folder));
  remove_leftover_staging_files(folder.get(), kServerOutputStagingPrefix);
  KS_TRY_ASSIGN(file, StagingFile::create_in(folder.get(), data_folder, kServerOutputStagingPrefix));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // It outlives this program: it holds nothing of ours, our error output included.
  UniqueFd nothing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!nothing) return fail(os_error(errno));
  platform::ChildSetup setup;
  setup.input = read_end.get();
  setup.output = file.fd();
  setup.error = nothing.get();
  setup.clear_environment = true;
  KS_TRY_ASSIGN(child, platform::spawn_in_new_session(relay, {relay.string()}, "/", setup));
  platform::reap_when_ended(std::move(child));
  file.close();
  return ServerOutput{std::move(file), std::move(write_end)};
}

Status keep_server_output(ServerOutput& output) {
  return replace_with_staging_file(output.file, std::string(kServerOutputFileName));
}

namespace {

// The whole lines of the last kTailWindow bytes of the data folder's output file; empty when there
// is no such file or it cannot be read.
std::string output_tail(const fs::path& data_folder) {
  const std::string name(kServerOutputFileName);
  auto folder = open_folder_no_follow(data_folder);
  if (!folder) return {};
  UniqueFd file(::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t start = size > kTailWindow ? size - kTailWindow : 0;
  if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) return {};
  auto read = read_up_to(file.get(), kTailWindow);
  if (!read) return {};
  std::string bytes = std::move(*read);
  // Read from mid-file, the first line is a piece of one.
  if (start != 0) {
    const size_t line_feed = bytes.find('\n');
    bytes.erase(0, line_feed == std::string::npos ? bytes.size() : line_feed + 1);
  }
  return bytes;
}

}  // namespace

bool server_output_reports_crash(const fs::path& data_folder) {
  const std::string tail = output_tail(data_folder);
  return tail.starts_with(kWineCrashReportStart) || tail.find("\n" + std::string(kWineCrashReportStart)) != std::string::npos;
}

std::vector<std::string> last_server_output_lines(const fs::path& data_folder) {
  const std::string tail = output_tail(data_folder);
  std::string_view bytes = tail;
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  if (bytes.empty()) return {};
  std::vector<std::string> lines;
  for (;;) {
    const size_t line_feed = bytes.rfind('\n');
    std::string_view line = bytes.substr(line_feed == std::string_view::npos ? 0 : line_feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(lossy_utf8(line));
    if (line_feed == std::string_view::npos || lines.size() == kServerOutputTailLines) break;
    bytes = bytes.substr(0, line_feed);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace kestrine
