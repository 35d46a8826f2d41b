// The dedicated server's own console output. A server started here writes its standard output
// and error into a pipe; a small relay program of ours (kestrine-server-output, beside this
// program) copies it into one file per launch in the server's data folder, so the host can read it
// on the Console tab, and a server that failed shows why on the Server tab. The relay runs on its
// own and outlives this program, as a console window would, and ends once every writer is gone.
//
// The file keeps the first kServerOutputLimit bytes of a launch, then a note that marks the cut,
// and, once the output ends, its last kServerOutputTailLimit bytes: the start, where a server says
// how it began, and the end, where a failed one says why it failed, always stay, and the file is
// only ever appended to while the Console tab follows it by offset. The running server's ongoing
// output is its game log, shown beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"

namespace kestrine {

inline constexpr std::string_view kServerOutputFileName = "kestrine-server-console.log";
inline constexpr std::string_view kServerOutputStagingPrefix = ".kestrine-server-console-";
inline constexpr uint64_t kServerOutputLimit = 4 * 1024 * 1024;
inline constexpr uint64_t kServerOutputTailLimit = 1024 * 1024;
inline constexpr std::string_view kServerOutputRelayName = "kestrine-server-output";
// What follows the first part once the limit is reached.
inline constexpr std::string_view kServerOutputCutNote =
    "\n[Kestrine Manager keeps the first 4 MiB and the last 1 MiB of the server's console output; the last part "
    "follows here once the server's output ends.]\n";
// Before the last part, when output between the two parts was left out: the number of bytes.
std::string server_output_gap_note(uint64_t left_out);
// How many of the last lines the Server tab shows for a server that ended unsuccessfully.
inline constexpr size_t kServerOutputTailLines = 20;

// Copies `input` to `output` until `input` ends: the first `limit` bytes, then kServerOutputCutNote;
// whatever follows is read at once (the server never waits on a full pipe) and its last
// `tail_limit` bytes are kept in memory. When `input` ends they are written after the note, from
// their first whole line, behind server_output_gap_note when anything between was left out. A last
// line without a line end gets one. A failed write ends the copying, never the reading. The relay
// program's whole work.
void relay_server_output(int input, int output, uint64_t limit = kServerOutputLimit,
                         uint64_t tail_limit = kServerOutputTailLimit);

// The output of a launch being started: a staging file in the data folder that the relay writes,
// and the pipe's write end for the server's standard output and error. Dropped before kept, the
// staging file goes and the relay ends with the pipe.
struct ServerOutput {
  StagingFile file;
  UniqueFd writer;
};

// Starts the output of a new launch: a staging file in the data folder (never through a link; the
// ones an interrupted launch left are removed first, under the data folder's lock the caller
// holds) and the relay on it, in a session of its own and with no environment, reaped by a thread
// of ours while this program runs. Fails with the system error alone.
Result<ServerOutput> start_server_output(const std::filesystem::path& data_folder);

// Once the server runs: its output file replaces the last launch's. A relay of an earlier run that
// is still open on that one (its server's Wine helpers may hold the pipe a moment longer) then
// writes into the replaced file, never into this one. Fails with the system error alone.
Status keep_server_output(ServerOutput& output);

// The relay program: kServerOutputRelayName in the folder of this program's own executable.
Result<std::filesystem::path> server_output_relay_program();

// How Wine's crash handler begins its report in the console output of a program that crashed.
inline constexpr std::string_view kWineCrashReportStart = "Unhandled exception: ";

// Whether the end of the data folder's output file (its last 64 KiB) holds Wine's crash report: the
// server crashed, whatever exit code Wine gave it (the exception code cut to a byte, or 0 when
// its crash handler ended the program first).
bool server_output_reports_crash(const std::filesystem::path& data_folder);

// The last lines of the data folder's output file (at most kServerOutputTailLines, from its last
// 64 KiB), a last line without a line end included: what a server that has ended wrote last. Empty
// when there is no such file or it cannot be read.
std::vector<std::string> last_server_output_lines(const std::filesystem::path& data_folder);

}  // namespace kestrine
