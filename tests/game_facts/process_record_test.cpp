/*
 * Follows a launched server through the shared process record: adopted with its two lock files,
 * refreshed while it runs, and reaped once it has ended. A refresh keeps a running child, and
 * turns an ended one into last_exit and, if a restart was requested, restart_due, letting the
 * locks go. If the status cannot be read, the child stays in the record. A record left by an
 * exception during a hold is unavailable from then on.
 */
#include "game_facts/process_record.h"

#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/processes.h"
#include "fixtures/server_record.h"
#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

using kestrine::testing::ChildProcess;
using kestrine::testing::TempTree;

class ServerProcessRecordTest : public ::testing::Test {
 protected:
  // A child the test left in the record must not outlive it.
  ~ServerProcessRecordTest() override { testing::end_left_server(shared); }

  // Hands a started child to the record the way a launch does, with this test's lock files.
  void adopt(ChildProcess child, std::string installation_id) {
    testing::adopt_server(shared, std::move(child), std::move(installation_id), update_lock_path(), server_lock_path());
  }

  // The locks taken here are temporaries that end with the return statement, so asking does not
  // keep them. A failure on the first skips the second.
  bool locks_free() {
    return platform::LockFile::acquire(update_lock_path()) && platform::LockFile::acquire(server_lock_path());
  }

  std::filesystem::path update_lock_path() const { return tree.path(".corvane-native-update.lock"); }
  std::filesystem::path server_lock_path() const { return tree.path(".kestrine-server.lock"); }

  // Declared before the record so that it is destroyed after it: the lock files' folder is still
  // there when the record goes.
  TempTree tree;
  SharedServerProcessRecord shared;
};

TEST_F(ServerProcessRecordTest, AnEmptyRecordRefreshesToNothing) {
  ASSERT_TRUE(refresh_server_process_record(shared));
  auto held = shared.lock();
  EXPECT_FALSE(held->child);
  EXPECT_FALSE(held->last_exit);
  EXPECT_FALSE(held->restart_due);
}

TEST_F(ServerProcessRecordTest, ARunningServerStaysWithItsLocks) {
  adopt(ChildProcess::sleeper("SonsOfTheForestDS.exe"), "install-a");
  ASSERT_TRUE(refresh_server_process_record(shared));
  {
    auto held = shared.lock();
    ASSERT_TRUE(held->child);
    EXPECT_EQ(held->child->installation_id, "install-a");
    EXPECT_FALSE(held->last_exit);
  }
  EXPECT_FALSE(locks_free());
}

TEST_F(ServerProcessRecordTest, AnEndedServerLeavesHowItEndedAndLetsItsLocksGo) {
  const struct {
    const char* label;
    std::vector<std::string> argv;
    int signal;  // sent once it runs; 0: none
    bool restart_requested;
    // An ended shell gives its own exit code. A signal is reported as 128 plus its number, so
    // SIGKILL, which is 9, gives 137.
    int32_t code;
  } cases[] = {
      {"exit code 3", {"sh", "-c", "exit 3"}, 0, false, 3},
      {"clean exit with a restart asked for", {"sh", "-c", "exit 0"}, 0, true, 0},
      {"killed", {"SonsOfTheForestDS.exe", "600"}, SIGKILL, true, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // The block ends this hold before the record is handed to adopt and the refresh. Starting
      // from a blank record keeps the previous case's last_exit and restart_due out of this one.
      auto held = shared.lock();
      *held = ServerProcessRecord{};
      held->stopping = true;
      held->restart_requested = c.restart_requested;
    }
    const char* program = c.signal != 0 ? "/bin/sleep" : "/bin/sh";
    ChildProcess child = ChildProcess::spawn(program, c.argv);
    // Taken now because the child is moved into the record next, and the pid is still needed for
    // the signal and the final waitpid.
    const pid_t pid = child.pid();
    adopt(std::move(child), "install-a");
    if (c.signal != 0) ::kill(pid, c.signal);
    // A signal or an exit takes effect in its own time. Refreshing too early would find the child
    // still running and leave it in the record.
    testing::wait_until_server_ended(shared);

    ASSERT_TRUE(refresh_server_process_record(shared));
    {
      auto held = shared.lock();
      EXPECT_FALSE(held->child);
      ASSERT_TRUE(held->last_exit);
      EXPECT_EQ(held->last_exit->installation_id, "install-a");
      EXPECT_EQ(held->last_exit->code, c.code);
      EXPECT_EQ(held->last_exit->success, c.code == 0);
      // The request alone decides this, not how the server ended: the killed case has success
      // false and is still due for a restart.
      EXPECT_EQ(held->restart_due, c.restart_requested ? std::optional<std::string>("install-a") : std::nullopt);
      // The next launch resets these, not the reaping.
      EXPECT_TRUE(held->stopping);
      EXPECT_EQ(held->restart_requested, c.restart_requested);
    }
    // The child is reaped: no zombie is left behind.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_TRUE(locks_free());
  }
}

TEST_F(ServerProcessRecordTest, AnUnreadableStatusLeavesTheRecordAsItWas) {
  // Not a child of this process: its status cannot be collected here.
  UniqueFd parent(::pidfd_open(::getpid(), 0));
  ASSERT_TRUE(parent);
  auto update_lock = platform::LockFile::acquire(update_lock_path());
  auto server_lock = platform::LockFile::acquire(server_lock_path());
  ASSERT_TRUE(update_lock && server_lock);
  // The record takes over the pidfd and both locks, as after a real launch. Waiting on the test's
  // own process fails with ECHILD, error 10, which is the failure wanted here.
  shared.lock()->child =
      LaunchedServer{::getpid(), std::move(parent), "install-a", std::move(*update_lock), std::move(*server_lock)};

  auto refreshed = refresh_server_process_record(shared);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message,
            "Could not read the launched server's process status: No child processes (os error 10)");
  auto held = shared.lock();
  ASSERT_TRUE(held->child);
  EXPECT_FALSE(held->last_exit);
  // Not the test's own process to kill on teardown.
  held->child.reset();
}

TEST_F(ServerProcessRecordTest, ARecordAnEarlierHolderBrokeIsUnavailable) {
  // The holder is a temporary that ends with this statement, so the refresh below shows that the
  // mark stays with the record.
  shared.lock().mark_broken();
  auto refreshed = refresh_server_process_record(shared);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message,
            "The server process record is unavailable. Restart Manager before changing this installation.");
}

// A holder that an exception leaves may have changed the record part-way; one that ends normally,
// even while an exception unwinds past it, leaves it whole.
TEST_F(ServerProcessRecordTest, AnExceptionLeavingAHolderMakesTheRecordUnavailable) {
  // Takes and releases the lock while an exception is already in flight. Merely asking whether an
  // exception is active would mark the record broken here, although this holder ends normally.
  struct TakesTheLockWhileUnwinding {
    SharedServerProcessRecord& shared;
    ~TakesTheLockWhileUnwinding() { shared.lock()->restart_requested = false; }
  };
  EXPECT_THROW(
      {
        TakesTheLockWhileUnwinding unwinding{shared};
        throw std::runtime_error("before any holder");
      },
      std::runtime_error);
  EXPECT_TRUE(refresh_server_process_record(shared));

  EXPECT_THROW(
      {
        auto held = shared.lock();
        held->restart_requested = true;
        throw std::runtime_error("part-way");
      },
      std::runtime_error);
  // The unwinding destroyed held after its change, so the lock is free again but the record is no
  // longer usable.
  auto refreshed = refresh_server_process_record(shared);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message,
            "The server process record is unavailable. Restart Manager before changing this installation.");
}

TEST(ServerProcessRecord, TheProcessWideRecordIsOneAndStartsEmpty) {
  // No fixture is used, since this record belongs to the whole process and must be left empty for
  // whatever runs after it.
  SharedServerProcessRecord& record = server_process_record();
  EXPECT_EQ(&record, &server_process_record());
  EXPECT_FALSE(record.lock()->child);
  EXPECT_TRUE(refresh_server_process_record(record));
}

}  // namespace
}  // namespace kestrine
