// One running instance per user: the first start holds a lock file and listens on a Unix socket
// beside it; a later start sends its argument list and working folder there and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/lock_file.h"

namespace kestrine::shell {

struct SecondStart {
  std::vector<std::string> argv;  // program path first; bytes as given
  std::string cwd;
};

class SingleInstance {
 public:
  // Becomes the running instance under `folder`, or hands `ours` to the one that runs there.
  // Fails with ErrorKind::SharingViolation when an instance runs there but does not take `ours`
  // (the caller then ends); any other failure means the folder or lock cannot be used, and the
  // caller runs without the guard. An instance that ends during the hand-over leaves the lock to
  // this start.
  static Result<SingleInstance> claim(const std::filesystem::path& folder, std::string_view name,
                                      const SecondStart& ours);

  // True when this process runs on; false when its start was handed to the running instance.
  bool is_first() const { return first_; }

  // First instance only: from now until the process ends, a thread of its own accepts later
  // starts and hands each one from the same user to `deliver`.
  void listen(std::function<void(SecondStart)> deliver);

 private:
  bool first_ = false;
  std::optional<platform::LockFile> lock_;
  UniqueFd socket_;
};

// The folder for the lock and socket: the user's runtime folder, else a folder of our own with
// mode 0700 under the local data folder.
Result<std::filesystem::path> single_instance_folder(std::string_view identifier);

}  // namespace kestrine::shell
