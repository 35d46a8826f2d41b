/*
 * Checks that a lock file admits one holder at a time, within a process and between processes, and
 * that acquiring refuses unsuitable paths without side effects. Acquiring yields either an owner,
 * whose destruction releases the lock, or an error whose kind and text are compared.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/fault_injection.h"
#include "fixtures/temp_tree.h"

namespace kestrine::platform {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::TempTree;

// Classic fcntl record locks belong to the process and would grant the second request, so this
// test rules them out as the sole mechanism.
TEST(LockFile, ASecondAcquisitionInTheSameProcessIsRefusedUntilTheFirstEnds) {
  TempTree tree;
  const fs::path path = tree.path("state.lock");

  // The optional outlives the block below, where the moved-from result is destroyed. The lock must
  // survive that, and reset() then ends it at a chosen moment.
  std::optional<LockFile> first;
  {
    auto acquired = LockFile::acquire(path);
    // The streamed text is evaluated on failure alone, so error() is not called on a successful
    // result.
    ASSERT_TRUE(acquired) << acquired.error().message;
    first.emplace(std::move(*acquired));
  }
  auto second = LockFile::acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::SharingViolation);
  EXPECT_EQ(second.error().message, "Resource temporarily unavailable (os error 11)");

  first.reset();
  auto third = LockFile::acquire(path);
  EXPECT_TRUE(third) << third.error().message;
}

TEST(LockFile, AnotherProcessIsRefusedWhileTheLockIsHeld) {
  TempTree tree;
  const fs::path path = tree.path("state.lock");
  auto held = LockFile::acquire(path);
  ASSERT_TRUE(held) << held.error().message;

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status carries the result to the parent: 0 acquired, 2 refused as held, 1 any other
    // error. Leaving through _exit skips destructors, so the child does not clean up the parent's
    // temporary tree.
    auto attempt = LockFile::acquire(path);
    ::_exit(attempt ? 0 : attempt.error().kind == ErrorKind::SharingViolation ? 2 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(LockFile, ALinkAtTheLockPathIsNotFollowed) {
  TempTree tree;
  // The link dangles on purpose: an open that followed it with O_CREAT would create
  // elsewhere.lock, which the last check would notice.
  fs::create_symlink(tree.path("elsewhere.lock"), tree.path("state.lock"));

  auto acquired = LockFile::acquire(tree.path("state.lock"));
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().message, "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(tree.path("elsewhere.lock")));
}

TEST(LockFile, AnythingButAnOrdinaryFileIsRefusedWithoutBeingOpened) {
  TempTree tree;
  const fs::path fifo = tree.path("fifo.lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = tree.make_dir("folder.lock");

  // A FIFO stands in for a device, whose open can have effects of its own: watch for any open.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // The watch must be in place before the first acquire, since inotify reports nothing that
  // happened earlier. It covers the FIFO, not the folder.
  ASSERT_GE(::inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN), 0);

  for (const fs::path& path : {fifo, folder}) {
    auto acquired = LockFile::acquire(path);
    ASSERT_FALSE(acquired) << path;
    EXPECT_EQ(acquired.error().message, "Expected an ordinary file at " + path.string());
  }
  // The descriptor is non-blocking, so with no event queued read returns -1; a positive count
  // would mean an open took place.
  char events[4096];
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the FIFO was opened";
}

TEST(LockFile, APathHoldingANulByteIsRefusedBeforeTheNameBeforeItIsCreated) {
  TempTree tree;
  // The explicit length of 2 keeps the NUL, which a plain C string would end at. Passed to a
  // system call, this path would be cut to "state.lock", and that file would be created.
  const fs::path path(tree.path("state.lock").native() + std::string("\0x", 2));

  auto acquired = LockFile::acquire(path);
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().message, "Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(tree.path("state.lock")));
}

TEST(LockFile, TheCreationIsAFaultPoint) {
  TempTree tree;
  const fs::path path = tree.path("state.lock");
  {
    // The first fault point reached is made to fail, and the message shows that it is the
    // creation. The missing file afterwards shows that the fault strikes before anything is made.
    auto plan = FaultPlan::fail_at(1);
    auto acquired = LockFile::acquire(path);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().message, "Injected failure at create lock file");
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kestrine::platform
