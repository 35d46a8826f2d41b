#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fixtures/temp_tree.h"

namespace kestrine::shell {
namespace {

using testing::TempTree;

// Runs a later start in a child process, as the program would be started again; its exit code
// is 0 when the start was handed over, 1 when it became first itself, 2 when the claim failed.
int start_again(const std::filesystem::path& folder, const SecondStart& start) {
  pid_t child = ::fork();
  if (child == 0) {
    auto claim = SingleInstance::claim(folder, "app", start);
    ::_exit(!claim ? 2 : claim->is_first() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first instance, listening, with its deliveries made visible to the test.
struct FirstInstance {
  std::promise<SecondStart> delivered;
  SingleInstance guard;

  explicit FirstInstance(const std::filesystem::path& folder)
      : guard(*SingleInstance::claim(folder, "app", {{"first"}, "/"})) {
    guard.listen([this](SecondStart start) { delivered.set_value(std::move(start)); });
  }
  SecondStart next(std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto future = delivered.get_future();
    EXPECT_EQ(future.wait_for(limit), std::future_status::ready);
    return future.get();
  }
};

TEST(SingleInstance, ALaterStartHandsItsWholeArgumentListAndFolderToTheFirst) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  FirstInstance first(folder);
  ASSERT_TRUE(first.guard.is_first());

  // Bytes as given: an empty argument, spaces, bytes that are not UTF-8.
  SecondStart start{{"/opt/kestrine-manager", "kestrine://join/0B7C6B3E-5A1F-4C2B-9E3D-7F6A5B4C3D2E", "",
                     "two words", std::string("\xff\xfe", 2)},
                    "/home/someone/a folder"};
  EXPECT_EQ(start_again(folder, start), 0);
  SecondStart received = first.next();
  EXPECT_EQ(received.argv, start.argv);
  EXPECT_EQ(received.cwd, start.cwd);
}

TEST(SingleInstance, TheSocketAndLockAreTheUsersAlone) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  FirstInstance first(folder);
  struct stat info{};
  ASSERT_EQ(::stat((folder / "app.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((folder / "app.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SingleInstance, ASocketLeftByAnEndedInstanceDoesNotStopTheNextStart) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  // A bound socket nobody listens on, as a crashed instance leaves it.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / "app.sock").string();
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  EXPECT_EQ(start_again(folder, {{"x"}, "/"}), 1);
}

TEST(SingleInstance, ARunningInstanceThatNeverListensMakesTheClaimFailNotHang) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  // Claimed but never listening: a later start finds the lock held and nobody answering.
  auto holder = SingleInstance::claim(folder, "app", {{"x"}, "/"});
  ASSERT_TRUE(holder && holder->is_first());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(start_again(folder, {{"y"}, "/"}), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(SingleInstance, GarbageOnTheSocketIsIgnoredAndTheNextStartStillArrives) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  FirstInstance first(folder);
  for (std::string garbage : {std::string("KSI1"), std::string("KSI1\xff\xff\xff\xff"), std::string("hello")}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / "app.sock").string();
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::shutdown(fd, SHUT_WR);
    char reply = 0;
    EXPECT_EQ(::read(fd, &reply, 1), 0);  // closed without the acknowledgement
    ::close(fd);
  }
  EXPECT_EQ(start_again(folder, {{"prog", "kestrine://join/x"}, "/"}), 0);
  EXPECT_EQ(first.next().argv, (std::vector<std::string>{"prog", "kestrine://join/x"}));
}

TEST(SingleInstance, WithoutARuntimeFolderAPrivateFolderUnderTheDataFolderIsUsed) {
  TempTree tree;
  ::unsetenv("XDG_RUNTIME_DIR");
  auto folder = single_instance_folder("com.example.app");
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, tree.path("home/.local/share/com.example.app/instance"));
  struct stat info{};
  ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A folder others can enter is not ours to trust.
  ::chmod(folder->c_str(), 0755);
  EXPECT_FALSE(single_instance_folder("com.example.app"));

  ::setenv("XDG_RUNTIME_DIR", tree.make_dir("runtime").c_str(), 1);
  EXPECT_EQ(*single_instance_folder("com.example.app"), tree.path("runtime"));
}

}  // namespace
}  // namespace kestrine::shell
