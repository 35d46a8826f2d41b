#include "shell/fs_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fault_injection.h"
#include "base/text.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace kestrine::shell {

namespace fs = std::filesystem;

namespace {

std::string shown(std::string_view path) { return lossy_utf8(path); }

Error failure(std::string_view what, std::string_view path, int code) {
  return Error(fmt::format("Could not {} {}: {}", what, shown(path), platform::os_error_text(code)),
               platform::kind_of_errno(code));
}

Result<json::Value> exists(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  struct stat info {};
  if (::stat(checked.c_str(), &info) == 0) return json::Value(true);
  if (errno == ENOENT || errno == ENOTDIR) return json::Value(false);
  return fail(failure("check", path, errno));
}

Result<json::Value> make_folder(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(recursive, args.flag("recursive", false));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  KS_TRY(fault_point("create folder"));
  if (recursive) {
    std::error_code error;
    fs::create_directories(checked, error);
    if (error) return fail(failure("create the folder", path, error.value()));
  } else if (::mkdir(checked.c_str(), 0777) != 0) {
    return fail(failure("create the folder", path, errno));
  }
  return json::Value();
}

Result<json::Value> read_folder(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  platform::UniqueFd folder(::open(checked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(failure("read the folder", path, errno));
  int listing_fd = ::dup(folder.get());
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    int code = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    return fail(failure("read the folder", path, code));
  }
  struct Entry {
    std::string name;
    bool folder = false;
    bool file = false;
    bool link = false;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // An entry that vanished while listing is left out.
    if (::fstatat(folder.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({lossy_utf8(name), S_ISDIR(info.st_mode), S_ISREG(info.st_mode), S_ISLNK(info.st_mode)});
    errno = 0;
  }
  int code = errno;
  ::closedir(listing);
  if (code != 0) return fail(failure("read the folder", path, code));

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  json::Array answer;
  for (const Entry& entry : entries) {
    answer.push_back(json::Object{{"name", json::Value(entry.name)},
                                  {"isDirectory", json::Value(entry.folder)},
                                  {"isFile", json::Value(entry.file)},
                                  {"isSymlink", json::Value(entry.link)}});
  }
  return json::Value(std::move(answer));
}

Result<json::Value> read_text_file(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  // Non-blocking, so a FIFO put in place of a file cannot hold the call.
  platform::UniqueFd file(::open(checked.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(failure("read", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(failure("read", path, errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("Could not read {}: it is not a file.", shown(path)));

  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(failure("read", path, errno));
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (bytes.size() > kPageTextFileLimit) {
      return fail(fmt::format("{} exceeds the {}-byte limit.", shown(path), kPageTextFileLimit));
    }
  }
  return json::Value(lossy_utf8(bytes));
}

Result<json::Value> remove(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(recursive, args.flag("recursive", false));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path, LastComponent::Keep, recursive ? Reach::Tree : Reach::Entry));
  struct stat info {};
  if (::lstat(checked.c_str(), &info) != 0) return fail(failure("remove", path, errno));
  KS_TRY(fault_point("remove"));
  if (S_ISDIR(info.st_mode) && recursive) {
    std::error_code error;
    fs::remove_all(checked, error);  // removes links, never what they point to
    if (error) return fail(failure("remove", path, error.value()));
  } else if ((S_ISDIR(info.st_mode) ? ::rmdir(checked.c_str()) : ::unlink(checked.c_str())) != 0) {
    return fail(failure("remove", path, errno));
  }
  return json::Value();
}

Result<json::Value> rename(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(from, args.text("oldPath"));
  KS_TRY_ASSIGN(to, args.text("newPath"));
  KS_TRY_ASSIGN(checked_from, rules.check_path(scopes, from, LastComponent::Keep, Reach::Tree));
  KS_TRY_ASSIGN(checked_to, rules.check_path(scopes, to, LastComponent::Keep, Reach::Tree));
  KS_TRY(fault_point("move"));
  if (::rename(checked_from.c_str(), checked_to.c_str()) != 0) {
    int code = errno;
    return fail(Error(fmt::format("Could not rename {} to {}: {}", shown(from), shown(to), platform::os_error_text(code)),
                      platform::kind_of_errno(code)));
  }
  return json::Value();
}

Result<json::Value> write_text_file(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(contents, args.text("contents"));
  KS_TRY_ASSIGN(checked, rules.check_path(scopes, path));
  KS_TRY(fault_point("write"));
  // The checked path has its links resolved; one appearing there since is not followed.
  platform::UniqueFd file(::open(checked.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return fail(failure("write", path, errno));
  std::string_view rest = contents;
  while (!rest.empty()) {
    ssize_t wrote = ::write(file.get(), rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(failure("write", path, errno));
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  if (::close(file.release()) != 0) return fail(failure("write", path, errno));
  return json::Value();
}

using Operation = Result<json::Value> (*)(const PluginArgs&, const AccessRules&, const CallScopes&);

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
  if (run == nullptr) return fail(fmt::format("Command plugin:fs|{} not found", operation));
  return run(args, rules, scopes);
}

}  // namespace kestrine::shell
