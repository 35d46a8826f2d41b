/*
 * Runs the page's file commands in two layers. A handler reads the arguments and has the access
 * rules check the path; a second function then does the system calls on the checked path, keeping
 * the page's own spelling for messages. The disk can change between the check and the use, so that
 * second layer reaches folders without following links and works on names relative to an open
 * folder. is_fs_operation and run_fs_operation share one table of names.
 */
#include "shell/fs_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/fault_injection.h"
#include "base/os_error.h"
#include "base/safe_fs.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace kestrine::shell {

namespace fs = std::filesystem;

namespace {

std::string shown(std::string_view path) { return lossy_utf8(path); }

// The cause's kind is carried over, so a caller can still tell a missing file from other failures
// after the text has been reworded.
Error failure(std::string_view what, std::string_view path, const Error& cause) {
  return Error(fmt::format("Could not {} {}: {}", what, shown(path), cause.message), cause.kind);
}

Error failure(std::string_view what, std::string_view path, int code) {
  return failure(what, path, os_error(code));
}

// The folder holding a checked entry, reached without following a link, and the entry's name in
// it ("." for the root).
struct Parent {
  // Held open while the entry is worked on: if the folder's path is renamed or replaced meanwhile,
  // calls relative to this descriptor still reach the folder that was walked to.
  UniqueFd folder;
  fs::path name;
};

Result<Parent> open_parent(const fs::path& checked) {
  // "/" has no last name to split off, so it is opened itself and named "."; "/a/b" gives the
  // folder "/a" and the name "b".
  if (!checked.has_filename()) {
    KS_TRY_ASSIGN(folder, walk_to_folder(checked));
    return Parent{std::move(folder), "."};
  }
  KS_TRY_ASSIGN(folder, walk_to_folder(checked.parent_path()));
  return Parent{std::move(folder), checked.filename()};
}

// open_parent, failing with "Could not {what} {path}: {system error}".
Result<Parent> open_parent(const CheckedPath& path, std::string_view what) {
  auto parent = open_parent(path.checked);
  if (!parent) return fail(failure(what, path.shown, parent.error()));
  return parent;
}

Result<json::Value> exists(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  // A path the rules refuse is an error, not an answer of false, so the page can tell "not
  // allowed" from "not there".
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  KS_TRY_ASSIGN(found, entry_exists({checked, path}));
  return json::Value(found);
}

Result<json::Value> make_folder(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(recursive, args.flag("recursive", false));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  KS_TRY(create_folder({checked, path}, recursive));
  return json::Value();
}

Result<json::Value> read_folder(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  return list_folder({checked, path});
}

Result<json::Value> read_text_file(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  KS_TRY_ASSIGN(text, read_text({checked, path}));
  return json::Value(std::move(text));
}

Result<json::Value> remove(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(recursive, args.flag("recursive", false));
  // The last component is kept as named, so a link is removed itself and not what it leads to. A
  // recursive removal touches everything below the entry, so the rules are asked about the whole
  // tree.
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path, LastComponent::Keep, recursive ? Reach::Tree : Reach::Entry));
  KS_TRY(remove_entry({checked, path}, recursive));
  return json::Value();
}

Result<json::Value> rename(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(from, args.text("oldPath"));
  KS_TRY_ASSIGN(to, args.text("newPath"));
  // An existing target is replaced unless the page says otherwise.
  KS_TRY_ASSIGN(replace, args.flag("replace", true));
  // Both under one granted root: a rename never carries a file into a folder the page may not
  // write to (a game folder grants no writes, so nothing the page wrote may be moved into it).
  KS_TRY_ASSIGN(checked, rules.check_rename(scopes, from, to));
  KS_TRY(rename_entry({checked.from, from}, {checked.to, to}, replace));
  return json::Value();
}

Result<json::Value> write_text_file(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(contents, args.text("contents"));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  KS_TRY(write_text({checked, path}, contents));
  return json::Value();
}

using Operation = Result<json::Value> (*)(const PluginArgs&, const AccessRules&, const CallScopes&);

// The names are those the page uses and may differ from the function's, as with "mkdir" and
// make_folder. A new command needs a handler of the same signature and a row here; null means the
// name is unknown.
Operation find_operation(std::string_view name) {
  static const std::pair<std::string_view, Operation> kOperations[] = {
      {"exists", exists},        {"mkdir", make_folder},   {"read_dir", read_folder},
      {"read_text_file", read_text_file}, {"remove", remove}, {"rename", rename},
      {"write_text_file", write_text_file},
  };
  for (const auto& [known, operation] : kOperations) {
    if (known == name) return operation;
  }
  return nullptr;
}

}  // namespace

bool is_fs_operation(std::string_view operation) { return find_operation(operation) != nullptr; }

Result<json::Value> run_fs_operation(std::string_view operation, const PluginArgs& args, const AccessRules& rules,
                                     const CallScopes& scopes) {
  Operation run = find_operation(operation);
  // The name is looked up again, so a caller that did not ask is_fs_operation first gets an error
  // instead of a call through a null pointer.
  if (run == nullptr) return fail(fmt::format("Command plugin:fs|{} not found", operation));
  return run(args, rules, scopes);
}

Result<bool> entry_exists(const CheckedPath& path) {
  auto parent = open_parent(path.checked);
  // Missing, a file on the way, or a link swapped in on the way: nothing there to reach.
  if (!parent && parent.error().kind == ErrorKind::NotFound) return false;
  // Other failures, such as a folder that may not be searched, leave the question open and so are
  // reported instead of answered with false.
  if (!parent) return fail(failure("check", path.shown, parent.error()));
  struct stat info {};
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // check_path resolves every link that leads somewhere: one still here points nowhere or was
    // swapped in since, and is not followed.
    return !S_ISLNK(info.st_mode);
  }
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(failure("check", path.shown, errno));
}

Status create_folder(const CheckedPath& path, bool recursive) {
  KS_TRY(fault_point("create folder"));
  // Only this branch creates missing folders on the way. The other needs the parent to exist and
  // fails when the name is already taken.
  if (recursive) {
    auto made = walk_to_folder(path.checked, MissingFolders::Create);
    if (!made) return fail(failure("create the folder", path.shown, made.error()));
    return {};
  }
  KS_TRY_ASSIGN(parent, open_parent(path, "create the folder"));
  // The process's umask narrows this mode: with 022 the folder gets 0755.
  if (::mkdirat(parent.folder.get(), parent.name.c_str(), 0777) != 0) {
    return fail(failure("create the folder", path.shown, errno));
  }
  return {};
}

// Opens the folder itself and not its parent. The names and the details of each entry are both
// read through that one descriptor, so they belong to the same folder even if its path is swapped
// during the listing.
Result<json::Value> list_folder(const CheckedPath& path) {
  auto folder = walk_to_folder(path.checked);
  if (!folder) return fail(failure("read the folder", path.shown, folder.error()));
  auto names = list_folder_names_at(folder->get(), ".");
  if (!names) return fail(failure("read the folder", path.shown, names.error()));

  struct Entry {
    std::string name;
    bool folder = false;
    bool file = false;
    bool link = false;
  };
  std::vector<Entry> entries;
  for (const std::string& name : *names) {
    struct stat info {};
    // An entry that vanished while listing is left out.
    if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links are not followed, so a link to a folder is reported as a link and not as a folder; a
    // FIFO or a device has all three flags false. The name is converted only now, because the
    // lookup above needs its exact bytes.
    entries.push_back({lossy_utf8(name), S_ISDIR(info.st_mode), S_ISREG(info.st_mode), S_ISLNK(info.st_mode)});
  }

  // Gives an order that does not depend on the disk. It compares bytes, so "Z" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  json::Array answer;
  for (const Entry& entry : entries) {
    // Filled in place: GCC 12 at -O2 warns falsely about copying json values out of an
    // initializer list.
    json::Object item;
    item.emplace("name", entry.name);
    item.emplace("isDirectory", entry.folder);
    item.emplace("isFile", entry.file);
    item.emplace("isSymlink", entry.link);
    answer.emplace_back(std::move(item));
  }
  return json::Value(std::move(answer));
}

// The file is opened first and examined through its descriptor, so what was found to be an
// ordinary file is also what gets read.
Result<std::string> read_text(const CheckedPath& path) {
  KS_TRY_ASSIGN(parent, open_parent(path, "read"));
  // Non-blocking, so a FIFO put in place of a file cannot hold the call.
  UniqueFd file(
      ::openat(parent.folder.get(), parent.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!file) return fail(failure("read", path.shown, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(failure("read", path.shown, errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("Could not read {}: it is not a file.", shown(path.shown)));

  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(failure("read", path.shown, errno));
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // Counted on the bytes actually read, so a file that grows meanwhile is caught too. A file of
    // exactly the limit passes, and at most one buffer more than the limit is ever held.
    if (bytes.size() > kPageTextFileLimit) {
      return fail(fmt::format("{} exceeds the {}-byte limit.", shown(path.shown), kPageTextFileLimit));
    }
  }
  // The limit applies to the raw bytes, before this conversion.
  return lossy_utf8(bytes);
}

// Writes into the existing file instead of replacing it, so its owner and permissions stay. The
// order is look, open, look again, cut, write: a refusal at either look leaves the old contents
// whole, while a failure after the cut can leave only part of the new ones.
Status write_text(const CheckedPath& path, std::string_view contents) {
  KS_TRY(fault_point("write"));
  KS_TRY_ASSIGN(parent, open_parent(path, "write"));
  auto not_a_file = [&] { return fail(fmt::format("Could not write {}: it is not a file.", shown(path.shown))); };
  // Used on the name before opening and on the descriptor afterwards, so both looks apply the same
  // rules.
  auto refuse = [&](const struct stat& info) -> Status {
    if (!S_ISREG(info.st_mode)) return not_a_file();
    // A second name may lie outside every scope: writing would change that file too.
    if (info.st_nlink > 1) {
      return fail(fmt::format("Could not write {}: it has more than one hard link.", shown(path.shown)));
    }
    return {};
  };
  struct stat info {};
  // This early look refuses a folder or a device without opening it. A missing name passes, since
  // the open creates it, and a link is left to O_NOFOLLOW, which makes the open fail.
  if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode)) {
    KS_TRY(refuse(info));
  }
  // Non-blocking, so a FIFO put in place since cannot hold the call; nothing is cut short before
  // the open file is known to be an ordinary file with one name.
  UniqueFd file(::openat(parent.folder.get(), parent.name.c_str(),
                                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
  if (!file && errno == ENXIO) return not_a_file();  // a FIFO nobody reads, or a socket
  if (!file) return fail(failure("write", path.shown, errno));
  if (::fstat(file.get(), &info) != 0) return fail(failure("write", path.shown, errno));
  // This second look is the one that decides, because the name may have come to mean another file
  // since the first. A file just created is ordinary and has one link, so it passes.
  KS_TRY(refuse(info));
  if (::ftruncate(file.get(), 0) != 0) return fail(failure("write", path.shown, errno));
  std::string_view rest = contents;
  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // other 6. Empty contents skip the loop and leave an empty file.
  while (!rest.empty()) {
    ssize_t wrote = ::write(file.get(), rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(failure("write", path.shown, errno));
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  // Some file systems report a failed write only on closing, so the result is checked here. The
  // descriptor is released first, or its owner would close the same number a second time.
  if (::close(file.release()) != 0) return fail(failure("write", path.shown, errno));
  return {};
}

Status remove_entry(const CheckedPath& path, bool recursive) {
  KS_TRY_ASSIGN(parent, open_parent(path, "remove"));
  struct stat info {};
  // Looks at the entry itself, so a link to a folder does not count as a folder below and its
  // target stays untouched.
  if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(failure("remove", path.shown, errno));
  }
  KS_TRY(fault_point("remove"));
  // Three cases: a folder with recursive goes with everything in it, a folder without it must be
  // empty or the call fails, and anything else is unlinked whatever recursive says.
  if (S_ISDIR(info.st_mode) && recursive) {
    auto removed = remove_folder_tree_at(parent.folder.get(), parent.name);  // links inside go as links
    if (!removed) return fail(failure("remove", path.shown, removed.error()));
  } else if (::unlinkat(parent.folder.get(), parent.name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return fail(failure("remove", path.shown, errno));
  }
  return {};
}

Status rename_entry(const CheckedPath& from, const CheckedPath& to, bool replace) {
  // Names both paths, which the shared failure helper cannot do, and keeps the cause's kind in the
  // same way.
  auto rename_failure = [&](const Error& cause) {
    return fail(Error(fmt::format("Could not rename {} to {}: {}", shown(from.shown), shown(to.shown), cause.message),
                      cause.kind));
  };
  // Both parent folders are opened before anything moves, so a failure on either side leaves the
  // disk as it was. Both stay open through the rename, which then works on the two names relative
  // to them.
  auto from_parent = open_parent(from.checked);
  if (!from_parent) return rename_failure(from_parent.error());
  auto to_parent = open_parent(to.checked);
  if (!to_parent) return rename_failure(to_parent.error());
  KS_TRY(fault_point("move"));
  auto renamed =
      rename_at(from_parent->folder.get(), from_parent->name, to_parent->folder.get(), to_parent->name, replace);
  if (!renamed) return rename_failure(renamed.error());
  return {};
}

}  // namespace kestrine::shell
