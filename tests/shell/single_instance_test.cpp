#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "fixtures/temp_tree.h"
#include "platform/lock_file.h"
#include "shell/app.h"

namespace kestrine::shell {
namespace {

using namespace std::chrono_literals;
using platform::LockFile;
using testing::TempTree;

// What a later start did, as start_again reports it.
constexpr int kHandedOver = 0;
constexpr int kBecameFirst = 1;
constexpr int kGuardUnusable = 2;   // the program runs on without the guard
constexpr int kNotTaken = 3;        // another instance runs but did not take the start
constexpr int kHung = -1;

struct Outcome {
  int code = kHung;
  std::string error;  // standard error of the child
};

// Runs `body` in a child process, as the program would be started again: nothing of this process
// is inherited but standard error, which the test reads. A child still running after `limit` is
// killed and reported as hung.
template <class Body>
Outcome in_child(Body body, std::chrono::seconds limit = 30s) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], 2);
    // The lock held by this test must not stay held through an inherited descriptor.
    ::close_range(3, ~0U, 0);
    ::_exit(body());
  }
  ::close(pipe_fds[1]);
  UniqueFd reader(pipe_fds[0]);
  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char buffer[512];
    pollfd ready{reader.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
      if (n > 0) outcome.error.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      while (::read(reader.get(), buffer, sizeof buffer) > 0) {
      }
      outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : kHung;
      return outcome;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return outcome;
    }
  }
}

int start_again(const std::filesystem::path& folder, const SecondStart& start) {
  return in_child([&] {
    auto claim = SingleInstance::claim(folder, "app", start);
    if (claim) return claim->is_first() ? kBecameFirst : kHandedOver;
    return claim.error().kind == ErrorKind::SharingViolation ? kNotTaken : kGuardUnusable;
  }).code;
}

// The runtime folder TempTree names, made private as the system makes it.
std::filesystem::path runtime_folder_of(const TempTree& tree) {
  auto folder = tree.make_dir("runtime");
  ::chmod(folder.c_str(), 0700);
  return folder;
}

sockaddr_un address_of(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket.native().copy(address.sun_path, socket.native().size());
  return address;
}

UniqueFd connect_to(const std::filesystem::path& socket, int flags = 0) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  sockaddr_un address = address_of(socket);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// The first instance, listening, with its deliveries made visible to the test.
struct FirstInstance {
  std::promise<SecondStart> delivered;
  SingleInstance guard;

  explicit FirstInstance(const std::filesystem::path& folder, std::string_view name = "app")
      : guard(*SingleInstance::claim(folder, name, {{"first"}, "/"})) {
    guard.listen([this](SecondStart start) { delivered.set_value(std::move(start)); });
  }
  // The next start delivered; an empty one when none comes within `limit`.
  SecondStart next(std::chrono::seconds limit = 10s) {
    auto future = delivered.get_future();
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no later start was delivered";
      return {};
    }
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
  EXPECT_EQ(start_again(folder, start), kHandedOver);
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
  sockaddr_un address = address_of(folder / "app.sock");
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  EXPECT_EQ(start_again(folder, {{"x"}, "/"}), kBecameFirst);
}

TEST(SingleInstance, ARunningInstanceThatNeverAnswersEndsTheLaterStartNotHangs) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  // Claimed but never accepting: a later start finds the lock held and nobody answering.
  auto holder = SingleInstance::claim(folder, "app", {{"x"}, "/"});
  ASSERT_TRUE(holder && holder->is_first());
  EXPECT_EQ(start_again(folder, {{"y"}, "/"}), kNotTaken);

  // Its backlog full as well: the connect itself must not wait without limit.
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 1000; ++i) {
    UniqueFd fd = connect_to(folder / "app.sock", SOCK_NONBLOCK);
    if (!fd) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_LT(queued.size(), 1000u);
  EXPECT_EQ(start_again(folder, {{"y"}, "/"}), kNotTaken);
}

TEST(SingleInstance, APeerThatTricklesBytesDoesNotHoldTheListener) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  FirstInstance first(folder);
  UniqueFd trickler = connect_to(folder / "app.sock");
  ASSERT_TRUE(trickler);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // One byte a second, never the end of the message: each read alone is quick.
    for (int i = 0; i < 30 && !stop; ++i) {
      if (::send(trickler.get(), "K", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_for(200ms);  // the listener is busy with the trickler now

  EXPECT_EQ(start_again(folder, {{"prog", "kestrine://join/x"}, "/"}), kHandedOver);
  stop = true;
  sender.join();
  EXPECT_EQ(first.next().argv, (std::vector<std::string>{"prog", "kestrine://join/x"}));
}

// Connections that send nothing are read beside a later start, not before it: each waits out its
// own deadline while the start hands over its link (one by one, eight silent ones would hold it
// back for 40 s, past the time it waits for an answer).
TEST(SingleInstance, SilentConnectionsDoNotHoldBackALaterStart) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  FirstInstance first(folder);
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(connect_to(folder / "app.sock"));
    ASSERT_TRUE(silent.back());
  }
  EXPECT_EQ(start_again(folder, {{"prog", "kestrine://join/x"}, "/"}), kHandedOver);
  EXPECT_EQ(first.next().argv, (std::vector<std::string>{"prog", "kestrine://join/x"}));
}

// A crowd of connections that never finish a message, far more than the listener reads at once
// and than its backlog holds, each connecting as soon as there is room: a later start still gets
// through and hands over, whether the crowd sends nothing or a byte each.
TEST(SingleInstance, ACrowdOfConnectionsThatNeverFinishDoesNotKeepALaterStartOut) {
  for (const std::string_view sent : {std::string_view(), std::string_view("K")}) {
    SCOPED_TRACE(sent.empty() ? "silent" : "one byte each");
    TempTree tree;
    auto folder = tree.make_dir("runtime");
    FirstInstance first(folder);
    const auto socket_path = folder / "app.sock";

    constexpr int kCrowd = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<UniqueFd> crowd;
    std::thread connecting([&] {
      for (int i = 0; i < kCrowd && !stop; ++i) {
        // A blocking connect waits for room in the backlog; the time limit lets the test end.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval limit{.tv_sec = 0, .tv_usec = 200'000};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_un address = address_of(socket_path);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          if (!sent.empty()) ::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          crowd.push_back(std::move(fd));
          ++connected;
        }
      }
    });
    // More than the listener reads at once and its backlog hold together, or as many as get in.
    for (auto until = std::chrono::steady_clock::now() + 1500ms;
         connected < kCrowd && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }

    EXPECT_EQ(start_again(folder, {{"prog", "kestrine://join/x"}, "/"}), kHandedOver);
    stop = true;
    connecting.join();
    EXPECT_EQ(first.next().argv, (std::vector<std::string>{"prog", "kestrine://join/x"}));
  }
}

TEST(SingleInstance, GarbageOnTheSocketIsIgnoredAndTheNextStartStillArrives) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  FirstInstance first(folder);
  for (std::string garbage : {std::string("KSI1"), std::string("KSI1\xff\xff\xff\xff"), std::string("hello")}) {
    UniqueFd fd = connect_to(folder / "app.sock");
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::shutdown(fd.get(), SHUT_WR);
    char reply = 0;
    EXPECT_EQ(::read(fd.get(), &reply, 1), 0);  // closed without the acknowledgement
  }
  EXPECT_EQ(start_again(folder, {{"prog", "kestrine://join/x"}, "/"}), kHandedOver);
  EXPECT_EQ(first.next().argv, (std::vector<std::string>{"prog", "kestrine://join/x"}));
}

TEST(SingleInstance, AnInstanceThatEndsDuringTheHandOverLeavesTheLaterStartToRunFirst) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");

  // Holding the lock but ending before it ever listens.
  {
    std::optional<LockFile> lock = *LockFile::acquire(folder / "app.lock");
    std::thread ender([&] {
      std::this_thread::sleep_for(300ms);
      lock.reset();
    });
    EXPECT_EQ(start_again(folder, {{"x"}, "/"}), kBecameFirst);
    ender.join();
  }

  // Ending after it has taken the message but before it answers.
  {
    std::optional<LockFile> lock = *LockFile::acquire(folder / "app.lock");
    ::unlink((folder / "app.sock").c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = address_of(folder / "app.sock");
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    std::thread ender([&] {
      UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
      char buffer[4096];
      while (peer && ::read(peer.get(), buffer, sizeof buffer) > 0) {
      }
      lock.reset();
      listener.reset();
    });
    EXPECT_EQ(start_again(folder, {{"x"}, "/"}), kBecameFirst);
    ender.join();
  }
}

TEST(SingleInstance, OnlyALockThatCannotBeUsedLetsTheStartRunWithoutTheGuard) {
  TempTree tree;
  auto folder = tree.make_dir("runtime");
  tree.make_dir("runtime/app.lock");  // a folder where the lock file belongs
  EXPECT_EQ(start_again(folder, {{"x"}, "/"}), kGuardUnusable);
}

// A later start of a whole application: handed over it ends with 0 and says nothing; refused, it
// ends with 1 and one line; with an unusable lock it goes on to open its display.
TEST(SingleInstance, TheApplicationEndsALaterStartAndSaysWhenItWasNotTaken) {
  TempTree tree;
  auto folder = runtime_folder_of(tree);
  // A listening instance stays until this process ends, so each case has a name of its own.
  auto build = [](std::string identifier) {
    return [identifier] {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      Builder builder;
      builder.single_instance([](AppHandle, std::vector<std::string>, std::string) {});
      Context context;
      context.product_name = "Kestrine Manager";
      context.identifier = identifier;
      auto app = builder.build(std::move(context));
      std::fprintf(stderr, "build: %s\n", app ? "built" : app.error().message.c_str());
      return 5;
    };
  };

  FirstInstance first(folder, "handed");
  Outcome handed = in_child(build("handed"));
  EXPECT_EQ(handed.code, 0);
  EXPECT_EQ(handed.error, "");
  EXPECT_FALSE(first.next().argv.empty());

  auto held = LockFile::acquire(folder / "refused.lock");  // running, but no socket to answer on
  ASSERT_TRUE(held);
  Outcome refused = in_child(build("refused"));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.error,
            "Kestrine Manager: Another instance is running but did not take this start: No such file or "
            "directory (os error 2)\n");

  tree.make_dir("runtime/unguarded.lock");
  Outcome unguarded = in_child(build("unguarded"));
  EXPECT_EQ(unguarded.code, 5);
  EXPECT_NE(unguarded.error.find("build: Could not open the display.\n"), std::string::npos) << unguarded.error;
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
  ::chmod(folder->c_str(), 0700);

  ::setenv("XDG_RUNTIME_DIR", runtime_folder_of(tree).c_str(), 1);
  EXPECT_EQ(*single_instance_folder("com.example.app"), tree.path("runtime"));
}

TEST(SingleInstance, ARuntimeFolderOthersCanEnterIsPassedOverForThePrivateFolder) {
  TempTree tree;
  auto runtime = runtime_folder_of(tree);
  struct Case {
    std::string name;
    mode_t mode;
  };
  const Case cases[] = {
      {"open to the group and others", 0755},
      {"writable by all", 0777},
      {"shared with the sticky bit, as /tmp", 01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(runtime.c_str(), c.mode);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto folder = single_instance_folder("com.example.app");
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, tree.path("home/.local/share/com.example.app/instance"));
  }
}

}  // namespace
}  // namespace kestrine::shell
