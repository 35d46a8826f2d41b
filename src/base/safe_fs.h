// The safe file-system layer: every change inside a game, server, update or application folder
// goes through here. It refuses to work through links, keeps relative update paths inside their
// root, replaces files only through a staging file and a write-through move, bounds every read,
// and gives the rest of the program one vocabulary of failure messages.
//
// Paths in messages are shown with display_path(); system errors as os_error_text().
// A path holding a NUL byte fails before any system call, as the system's "Invalid argument".
// A relative update path splits at both '/' and '\'. The target of a root and a relative path is
// the root with the relative path's components appended.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kestrine {

class StagingFile;

// "Invalid update path: {}" unless every component is an ordinary name: no root or drive prefix,
// no leading "." and no "..", no ':', no NUL and no trailing '.' or ' '. Empty paths are invalid.
Status validate_update_path(const std::filesystem::path& relative);

// Checks the folder and each ancestor, nearest first: "Could not inspect {}: {}", "Refusing to
// update through a linked path: {}" or "Expected a folder at {}".
Status refuse_linked_folder(const std::filesystem::path& folder);

// Opens the folder (O_PATH) one component at a time from "/" or the current folder, never
// following a link, so a link swapped in after a check cannot redirect what follows: "Refusing to
// update through a linked path: {}", "Expected a folder at {}" or "Could not inspect {}: {}".
Result<UniqueFd> open_folder_no_follow(const std::filesystem::path& folder);

// The folder opened for reading its entries in one system call that refuses a link anywhere on
// the way; an invalid descriptor when that fails for any reason or the kernel lacks the call, and
// the caller then takes the way of open_folder_no_follow, which says why.
UniqueFd open_folder_to_list(const std::filesystem::path& folder);

// Letter case inside game folders. The game and its server run under Wine or Proton, which find a
// file ignoring letter case, as Windows does; a lookup here that did not would miss the file the
// game uses, or put a second tree ("bepinex/config" beside "BepInEx/config") where the game sees
// one. So every lookup of the program inside a game or dedicated-server folder (update
// transactions, the inventory, native ownership, the executables, profiles and native packages)
// first turns its relative path into the spelling on disk, and then uses the safe operations
// below with that spelling:
//
//   KS_TRY_ASSIGN(on_disk, resolve_game_path(game_folder, "BepInEx/config/x.cfg"));
//   KS_TRY_ASSIGN(exists, refuse_linked_path(game_folder, on_disk));
//
// A change of many paths (one transaction's plan) resolves them through one GameFolderPaths, so
// that folders it will create are spelled alike too; it lists each folder once, so its lookups
// all see the folder as it was when first listed, as one plan should. The page's file operations
// and the program's own folders (update workspaces, application folders) use exact names.
//
// Each component that exists on disk is replaced by its on-disk name, compared by Unicode simple
// case folding (a name that is not UTF-8 only matches itself). From the first missing component
// on, the given spelling is kept: new files and folders are created as written. A component
// matched by two or more names on disk fails with "{path} matches more than one name in the game
// folder." ({path}: the game folder joined with the components up to that one, as given). The
// lookup stops descending at a link or a file, and a game folder that is missing or reached
// through a link is not searched: the rest keeps the given spelling, and the safe operations then
// report it as always. The game folder's own spelling is taken as given. A folder that cannot be
// opened or listed otherwise fails with "Could not inspect {}: {}". The result's components are
// joined with '/'.
class GameFolderPaths {
 public:
  explicit GameFolderPaths(std::filesystem::path game_folder) : game_folder_(std::move(game_folder)) {}

  // As resolve_game_path; components missing on disk take the spelling an earlier path of this
  // object gave them, and folders listed by an earlier path are not listed again.
  Result<std::filesystem::path> resolve(const std::filesystem::path& relative);
  // As find_game_file. A path one of whose folders, listed here and reached without links, has no
  // entry for the next component is missing without being looked at again.
  Result<std::optional<std::filesystem::path>> find(const std::filesystem::path& relative);

 private:
  // resolve(); `unlisted` tells whether a listed folder lacked a component.
  Result<std::filesystem::path> lookup(const std::filesystem::path& relative, bool& unlisted);
  // Where a lookup stands after some leading components. Plain text: a plan looks up thousands of
  // paths, each starting from a copy of its folder's walk.
  struct Walked {
    std::optional<std::string> on_disk_folder;  // none once a component is missing, a file or a link
    std::string resolved;                       // the components joined with '/'
    std::string key;  // the folded form of `resolved`
    bool unlisted = false;
  };
  // One more component of a lookup: parts[index], after the ones before it.
  Status step(Walked& walked, const std::vector<std::string_view>& parts, size_t index);
  // The names in a folder, by their folded form (a name that is not UTF-8 only by itself).
  struct Listing {
    std::map<std::string, std::vector<std::string>> by_folded;
    std::set<std::string, std::less<>> unfolded;
  };
  // The listing of the folder at `on_disk` (its on-disk path relative to the game folder, empty
  // for the game folder), listed on first use; null when it is no folder reached without links.
  Result<const Listing*> listing(const std::string& on_disk);

  std::filesystem::path game_folder_;
  // The folded form of each leading path that is not on disk -> the spelling first given to it.
  std::map<std::string, std::string> not_on_disk_;
  std::map<std::string, std::optional<Listing>> listings_;
  // The walk up to a path's last component, by that leading text as given: the files of one folder
  // walk the same folders, and an object's listings and spellings never change once made.
  std::unordered_map<std::string, Walked> parents_;
};

Result<std::filesystem::path> resolve_game_path(const std::filesystem::path& game_folder,
                                                const std::filesystem::path& relative);

// One step of that lookup, for a caller that already holds a folder's entry names: the entry of
// `names` that the game takes for the component `name` (`folded` is fold_case_simple(name)), or
// none. Several matches fail with the sentence above; `given` is the path as the caller spelled
// it up to this component. `found` carries a match from an earlier list of the same folder.
Status match_game_name(const std::vector<std::string>& names, std::string_view name,
                       const std::optional<std::string>& folded, const std::filesystem::path& given,
                       std::optional<std::string>& found);

// Validates the relative path, checks the root, then each entry from the root down to the target.
// True when the target exists as a non-folder, false when it (or a folder above it) is missing.
Result<bool> refuse_linked_path(const std::filesystem::path& root, const std::filesystem::path& relative);

// The two steps above for one file of a game folder: its relative path as spelled on disk, none
// when it (or a folder above it) is missing.
Result<std::optional<std::filesystem::path>> find_game_file(const std::filesystem::path& game_folder,
                                                           const std::filesystem::path& relative);

// Runs `step` for each index below `count` on the shared pool with many at once, for operations
// that wait for the disk rather than for a processor (flushes, removals), so that their waits
// overlap instead of adding up. No index past a failed one is started; the answer is the first
// failure in index order.
Status run_waiting_on_disk(uint64_t count, const std::function<Status(uint64_t index)>& step);

// Runs `step` for each index below `count` on the calling thread and one helper per spare
// processor, as run_in_index_order does: the answer is the first failure in index order. While a
// fault plan keeps the order, the indexes run in turn on the calling thread instead.
Status run_beside_unless_ordered(uint64_t count, const std::function<Status(uint64_t index)>& step);

// The flushes that many changes owe, made together: each file and each folder flushed once, all
// issued at once on the shared pool, so that their waits for the disk overlap instead of adding
// up. A caller that needs one change on disk before another makes them in separate batches.
class FlushBatch {
 public:
  // A file written without a flush: its bytes are flushed.
  void add_file(std::filesystem::path file);
  // A folder whose entries changed; flushed once however often it is added.
  void add_folder(std::filesystem::path folder);
  // Flushes every file, then every folder, and empties the batch. Fails with the system error of
  // the first failure in the order the entries were added, files before folders.
  Status flush();
  // The same durability for many entries at once: one syncfs for each file system the entries
  // are on (found by their device, so a folder mounted inside another is covered too), instead of
  // one fsync for each entry. It waits for everything dirty on those file systems, other
  // programs' writes included, so it pays off for a phase of many files. Each entry still passes
  // the fault point of its flush, in the order flush() gives. Fails with the system error of the
  // first entry that cannot be inspected or opened, or of a failed syncfs; empties the batch.
  Status flush_file_systems();

 private:
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> folders_;
  std::set<std::filesystem::path> folders_added_;
};

// One rename, then fsync of both parent folders. Without `replace` an existing target makes it
// fail. Fails with the system error; a flush that fails after the rename fails it too, with the
// kind ErrorKind::NotFlushed (see moved_but_not_flushed).
Status move_file_write_through(const std::filesystem::path& source, const std::filesystem::path& target,
                               bool replace);

// One rename of `from` (relative to `from_dir`) to `to` (relative to `to_dir`), without flushes.
// Without `replace` an existing target, file or folder, makes it fail ("File exists (os error
// 17)") and is left as it was; where the file system's rename cannot refuse to replace, a file is
// moved with link_then_unlink. Fails with the system error.
Status rename_at(int from_dir, const std::filesystem::path& from, int to_dir, const std::filesystem::path& to,
                 bool replace);

// A move that never replaces, for file systems whose rename cannot refuse to: a hard link under
// the new name (a link never replaces), then removal of the old name. Files only; no flush. Fails
// with the system error.
Status link_then_unlink(int from_dir, const std::filesystem::path& from, int to_dir,
                        const std::filesystem::path& to);

// move_file_write_through, failing with "Could not move {} to {}: {}".
Status move_path(const std::filesystem::path& source, const std::filesystem::path& target, bool replace);

// move_path without its flushes: both parent folders are added to `flushes` instead, and the move
// is on disk only once they are flushed.
Status move_path(const std::filesystem::path& source, const std::filesystem::path& target, bool replace,
                 FlushBatch& flushes);

// Moves a written, flushed and closed staging file to `name` in the folder open as `folder_fd`, as
// move_path does (replacing an existing file only when `replace` is set), without following a link
// swapped in for either folder's path. Fails with "Could not move {} to {}: {}" (the staging file,
// `target`); once renamed, the staging file is no longer the caller's to delete, also when the
// folder flush after the rename failed (ErrorKind::NotFlushed, see moved_but_not_flushed).
Status move_staging_file(StagingFile& staging, int folder_fd, const std::filesystem::path& name,
                         const std::filesystem::path& target, bool replace);

// move_staging_file without its flushes: the staging file's folder and the target's are added to
// `flushes` instead, and the move is on disk only once they are flushed.
Status move_staging_file(StagingFile& staging, int folder_fd, const std::filesystem::path& name,
                         const std::filesystem::path& target, bool replace, FlushBatch& flushes);

// The target's bytes, absent when it is missing. Reads at most limit + 1 bytes; more than `limit`
// fails with "{} exceeds the {}-byte limit.".
Result<std::optional<std::string>> read_optional_target(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative, uint64_t limit);

// Why read_small_ordinary_file failed, for callers that word their own sentences: the stage, and the
// system error where there is one.
struct SmallFileFailure {
  enum class Stage {
    Open,         // the folder or the file could not be reached or opened
    Inspect,      // the opened file's metadata could not be read
    NotOrdinary,  // a link, folder, FIFO, device or socket stands there; it is never opened
    TooLarge,     // more than the limit, by its size or by the bytes read
    Read,         // reading failed
  };
  Stage stage;
  Error cause;  // the system error alone; empty for NotOrdinary and TooLarge
};

// The bytes of the ordinary file `name` directly in `folder`, both reached without links. Reads at
// most limit + 1 bytes, so a file that grows while it is read is still refused.
tl::expected<std::string, SmallFileFailure> read_small_ordinary_file(const std::filesystem::path& folder,
                                                            const std::filesystem::path& name, uint64_t limit);

// The permission bits (at most 0777) of the ordinary file `name` directly in `folder`, both
// reached without links, for a file written in its place to keep them. Fails with the system error
// alone: that of a link (ELOOP) or of another kind of entry (EINVAL) included.
Result<mode_t> ordinary_file_mode(const std::filesystem::path& folder, const std::filesystem::path& name);

// Makes sure `folder` exists as a plain folder, creating it and whatever is missing above it one
// folder at a time. The nearest existing folder above it must be a plain folder reached without
// links. `what` names the folder in the messages "Could not inspect {what}: {}" and
// "Could not create {what}: {}"; the messages of refuse_linked_folder pass on.
Status create_folder_with_parents(const std::filesystem::path& folder, std::string_view what);

// A file's status as far as a change to it shows: its device, inode, size, and modification and
// change times. A change makes the system stamp a new change time, which no program can set back.
// So that a change made while the file was being read, or in the same tick of the file system's
// clock, is not missed, what was read is remembered only when both times were stamped well before
// the read began and stood still while it was read.
struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;

  static FileStamp of(const struct stat& st);
  bool matches(const struct stat& st) const;
  friend bool operator==(const FileStamp& a, const FileStamp& b);
  // Whether both times were stamped well before `started`, the clock read before the read began:
  // a tenth of a second, or three seconds where the modification time has no fraction of a second
  // (a file system that stamps whole seconds, or FAT's two).
  bool settled_before(const timespec& started) const;
  // The stamp under which what a read found may be remembered: the file's status `before` and
  // `after` the read that began at `started` is the same, and was settled before it began.
  static std::optional<FileStamp> of_read(const struct stat& before, const struct stat& after,
                                          const timespec& started);
};

// Digests of files read earlier by one long operation that checks the same files again and again
// (a pack plans again before each of its packages): a file whose device, inode, size, and
// modification and change times are still those it had when it was read gives the digest read
// then, without being read again (see FileStamp). Every check of the path, the links on the way
// and the kind of file is still made; only the bytes are not read again. Threads may share one:
// the checks of many files run side by side.
class FileDigestMemo {
 public:
  // The digest of `file`, an open ordinary file at `path`.
  Result<std::string> digest(int file, const std::filesystem::path& path);
  // The digest remembered for the file at `path` whose status is `st`, when it is unchanged since:
  // a file need not be opened for reading to learn that.
  std::optional<std::string> known(const std::filesystem::path& path, const struct stat& st) const;

 private:
  struct Read {
    FileStamp stamp;
    std::string sha256;
  };

  // Guards reads_. The plan's helpers look up many digests at once, and a lookup only reads.
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Read> reads_;  // by the path's text
};

// SHA-256 digest text of an ordinary file reached without links; with `memo`, a file unchanged
// since the memo read it is not read again.
Result<std::string> sha256_ordinary_file(const std::filesystem::path& file, FileDigestMemo* memo = nullptr);

// The target's digest, absent when it is missing.
Result<std::optional<std::string>> sha256_optional_target(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative,
                                                          FileDigestMemo* memo = nullptr);

// Copies the source's content and permission bits to a staging file beside the backup, flushes it
// and moves it to `backup` without replacing. The source is not checked here. The staging file is
// private to the owner until the copy is complete. With `flushes`, the copy and the backup's
// folder are added to it instead of flushed, and the backup is on disk only once they are.
Status back_up_file(const std::filesystem::path& source, const std::filesystem::path& backup,
                    FlushBatch* flushes = nullptr);

// Writes `bytes` to a staging file in the root folder, makes it 0644 (an ordinary game-folder
// file), flushes it and moves it to the target without replacing.
Status stage_pending_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                          std::string_view bytes);

// Writes `bytes` to a new staging file in `folder`, open as `folder_fd`, and makes it 0644,
// without a flush: the file is added to `flushes`. Answers its path; moving it into place (after
// the flush) is the caller's.
Result<std::filesystem::path> write_pending_file(int folder_fd, const std::filesystem::path& folder,
                                                 std::string_view bytes, FlushBatch& flushes);

// Creates the missing folders above the target, one at a time, each checked after it exists, and
// flushes each folder that gains one; with `flushes`, those folders are added to it instead.
Status create_parent_folders(const std::filesystem::path& root, const std::filesystem::path& relative,
                             FlushBatch* flushes = nullptr);

// The deepest a walk goes below the folder it starts from, in path components (a file in the
// folder is 1 deep). Game and mod trees are a dozen levels deep, and the game, under Wine's
// 260-character path limit, reaches nothing even half as deep; what lies deeper cannot be a
// working install, and is refused by name rather than walked. Removing a tree is not bound by it.
inline constexpr size_t kFolderDepthLimit = 256;

// "{what} is nested more than 256 levels deep, deeper than the Manager accepts."
Error too_deep_error(std::string_view what);

// Appends the path of every non-folder entry below `folder`, depth first, in the order the system
// lists them. Links anywhere below are refused, and so is an entry deeper than kFolderDepthLimit,
// with too_deep_error naming it (its path cut by shortened_for_message); a walk holds a few
// descriptors at any depth and never recurses.
// Entries appended before a failure stay.
Status walk_folder_tree(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// The components of a relative path as the platform's path parser splits it: '/' and '\' both
// separate, repeated and trailing separators give no component, and a "." component is dropped
// unless it is the first.
std::vector<std::string_view> path_components(std::string_view text);

// The names in a folder, "." and ".." left out, in the order the system lists them. The folder
// itself must not be a link. Fails with the system error alone.
Result<std::vector<std::string>> list_folder_names(const std::filesystem::path& folder);

// Copies everything readable from `input` to `destination`. Fails with the system error alone.
Status copy_file_contents(int input, int destination);

// Reads the open file from where it stands to its end, but never more than `most` bytes: a caller
// that passes its limit plus one sees an oversized file as such. Fails with the system error alone.
Result<std::string> read_up_to(int fd, uint64_t most);

// The absolute path with every link and relative part resolved, as the system reports it. Fails
// with the system error alone.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// refuse_linked_folder, then canonical_path: a plain absolute folder that opens with no link on the
// way is its own canonical form, found in one call.
Result<std::filesystem::path> canonical_unlinked_folder(const std::filesystem::path& folder);

// "\\?\UNC\server\share" -> "\\server\share", "\\?\C:\x" -> "C:\x"; any other text unchanged.
std::string strip_verbatim_prefix(std::string_view text);

// "Could not read {}: {}", keeping the system error's kind.
Error read_error_for_path(const std::filesystem::path& path, const Error& system_error);
// The system's text inside a read_error_for_path() message for `path`; any other message whole.
std::string_view system_text_of_read_error(const Error& error, const std::filesystem::path& path);

// The answer of a move whose rename is done, given how the flush of its folders went. Every reader
// sees the new name now, but a power cut may still undo it, so a step that relies on the move
// surviving must not run: a failed flush fails the move with the system error and the kind
// ErrorKind::NotFlushed, by which a caller that relies on nothing after it can tell that the new
// name is in place and say so. A simulated crash (ErrorKind::Interrupted) stays one.
Status moved_but_not_flushed(Status flushed);

// Flushes the folder `folder` below `dir` ("" for `dir` itself), so entries made in it survive a
// power cut.
Status sync_folder(int dir, const std::filesystem::path& folder);

// What walk_to_folder does with a folder missing on the way.
enum class MissingFolders { Fail, Create };

// Opens the folder (O_PATH) one component at a time from "/" or the current folder, never
// following a link, like open_folder_no_follow, but fails with the system error alone for callers
// that word their own sentence: a link or a file on the way fails with "Not a directory". With
// MissingFolders::Create a missing folder is made and then opened the same way.
Result<UniqueFd> walk_to_folder(const std::filesystem::path& folder,
                                          MissingFolders missing = MissingFolders::Fail);

// walk_to_folder for callers that show its failure as it is: a link on the way fails with
// "Refusing to {doing} through a linked path: {}" naming the link, a file on the way with "Expected
// a folder at {}"; any other failure with the system error alone, its kind kept (a missing folder
// is ErrorKind::NotFound).
Result<UniqueFd> walk_to_folder_saying_why(const std::filesystem::path& folder, std::string_view doing,
                                           MissingFolders missing = MissingFolders::Fail);

// The names in the folder `name` below `dir` ("." for `dir` itself), "." and ".." left out, in
// the order the system lists them. `name` must not be a link. Fails with the system error alone.
Result<std::vector<std::string>> list_folder_names_at(int dir, const std::filesystem::path& name);

// The names in `folder`, a folder open for reading at its start (as open_folder_to_list gives it),
// "." and ".." left out, in the order the system lists them. Fails with the system error alone.
Result<std::vector<std::string>> list_folder_names_of(UniqueFd folder);

// Calls `visit` with the name and type (a DT_ value; DT_UNKNOWN where the file system gives none)
// of each entry of the folder open for reading as `fd`, "." and ".." left out, in the order the
// system lists them, until `visit` answers false. Reads straight from the descriptor into a buffer
// of its own, not a heap one as opendir() would make. Answers 0, or the error that ended reading.
int visit_folder_entries(int fd, const std::function<bool(std::string_view name, unsigned char type)>& visit);

// Calls `visit` with each name in the folder open as `dir` (any descriptor of it, O_PATH included),
// "." and ".." left out, one at a time in the order the system lists them, so a folder holding
// millions of names can fail at a limit without first collecting them all. Stops at the first
// failure of `visit`; fails with the system error alone.
Status for_each_name_at(int dir, const std::function<Status(const std::string& name)>& visit);

// Removes the folder `name` below `dir` and everything in it, walking by descriptors: a link inside
// is removed as a link, and a folder swapped for a link during the walk fails it rather than being
// followed. Entries that vanish meanwhile are passed over. Any depth is removed, holding a few
// descriptors: a folder too deep for them is first moved up inside the tree. Fails with the system
// error alone.
Status remove_folder_tree_at(int dir, const std::filesystem::path& name);

// remove_folder_tree_at for the folder at `folder`, whose parent is reached without links.
Status remove_folder_tree(const std::filesystem::path& folder);

}  // namespace kestrine
