/*
 * Checks the managed admission setting of the game client: first the text rules of its config
 * file, then the commands that read and change it in a test installation. A read answers with the
 * state of the config, the client package and the processes, and whether a write would be
 * accepted. A write names the revision its caller last saw; it checks that and the processes,
 * stages the changed text, checks again and moves the new file into place. The tests cause a
 * refusal or failure at these points and compare the file's bytes afterwards, since a refused
 * write must leave them alone.
 */
#include "staff/client_admission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/processes.h"
#include "staff/staff_fixtures.h"
#include "updates/update_lock.h"

namespace kestrine::staff {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::StaffInstallation;

constexpr std::string_view kNotOneSetting =
    "The managed admission config must contain exactly one EnableManagedAdmission = true or false setting, with only "
    "blank lines or # comments otherwise. Its contents were preserved.";
constexpr std::string_view kRunning =
    "Close all Sons of the Forest game and dedicated-server processes before changing managed admission.";
constexpr std::string_view kStale =
    "The managed admission config changed since it was loaded. Reload it before saving again.";
// Comes from the check after staging, whereas kStale means that the revision was already out of
// date when the write began.
constexpr std::string_view kChangedMeanwhile =
    "The managed admission config changed while the preference was being prepared. Its current contents were "
    "preserved; reload before saving again.";

// ---- The file's rules ----

TEST(AdmissionConfigText, ReadsExactlyOneSetting) {
  struct Case {
    std::string bytes;
    std::optional<bool> enabled;  // none: unreadable with the one-setting message
    // Byte offset in the file as given, leading marks included. Rows without enabled do not use
    // it.
    size_t value_start = 0;
  };
  // The name has 22 bytes and the = one, so a plain line gives 23, and each leading byte order
  // mark adds 3: 26 and 29. In the row with the note, 11 bytes precede the name and two-byte
  // no-break spaces surround the =, so 11 + 22 + 2 + 1 + 2 = 38. Letter case matters in the name
  // but not in the value. Literals are split after \xBF because the E of the name is a hex digit
  // and would be read as part of the escape.
  const Case cases[] = {
      {"EnableManagedAdmission=true", true, 23},
      {" EnableManagedAdmission = TRUE \r\n", true, 26},
      {"\xEF\xBB\xBF"
       "EnableManagedAdmission=false\n",
       false, 26},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "EnableManagedAdmission=False",
       false, 29},
      {"  # note\n\n\tEnableManagedAdmission\xC2\xA0=\xC2\xA0true\r\n# end", true, 38},
      {"#only=comments\n", std::nullopt},
      {"", std::nullopt},
      {"[Admission]\nEnableManagedAdmission=true\n", std::nullopt},
      {"; comment\nEnableManagedAdmission=true\n", std::nullopt},
      {"enablemanagedadmission=true\n", std::nullopt},
      {"EnableManagedAdmission=true\nEnableManagedAdmission=true\n", std::nullopt},
      {"EnableManagedAdmission=on\n", std::nullopt},
      {"EnableManagedAdmission=true # yes\n", std::nullopt},
      {"EnableManagedAdmission\n", std::nullopt},
      {"\xEF\xBB\xBF \xEF\xBB\xBF"
       "EnableManagedAdmission=true",
       std::nullopt},  // a mark inside a line
  };
  for (const Case& c : cases) {
    const AdmissionConfig config = parse_admission_config(c.bytes);
    if (!c.enabled) {
      EXPECT_EQ(config.state, AdmissionConfig::State::Unreadable) << c.bytes;
      EXPECT_EQ(config.problem.value_or(""), kNotOneSetting) << c.bytes;
      EXPECT_FALSE(config.revision);
      continue;
    }
    ASSERT_EQ(config.state, AdmissionConfig::State::Configured) << c.bytes;
    EXPECT_EQ(config.enabled, *c.enabled) << c.bytes;
    EXPECT_EQ(config.value_start, c.value_start) << c.bytes;
    // The range covers the word alone, without spaces or a line ending after it. A wider one would
    // make a rewrite take those bytes away as well.
    EXPECT_EQ(c.bytes.substr(config.value_start, config.value_end - config.value_start).size(), *c.enabled ? 4u : 5u);
    EXPECT_EQ(config.revision, sha256_hex(c.bytes));
  }
  // Ends in the first byte of a two-byte character. The encoding is judged before the setting, or
  // this would get the one-setting message, as the value is not a valid one either.
  EXPECT_EQ(parse_admission_config("EnableManagedAdmission=tru\xC3").problem.value_or(""),
            "The managed admission config must contain valid UTF-8. Its contents were preserved.");
}

TEST(AdmissionConfigText, ChangesOnlyTheValueBytes) {
  const std::string file = "\xEF\xBB\xBF# managed\r\n EnableManagedAdmission = TRUE \r\n\r\n";
  const AdmissionConfig config = parse_admission_config(file);
  EXPECT_EQ(admission_config_with(config, false), "\xEF\xBB\xBF# managed\r\n EnableManagedAdmission = false \r\n\r\n");
  EXPECT_FALSE(admission_config_with(config, true));  // already on, in whatever case
  // A default AdmissionConfig stands for a file that does not exist. Switching on gives a whole
  // new file of 22 + 1 + 4 + 1 = 28 bytes. Switching off gives nothing to write, because a missing
  // file already counts as off.
  EXPECT_EQ(admission_config_with(AdmissionConfig{}, true), "EnableManagedAdmission=true\n");
  EXPECT_EQ(admission_config_with(AdmissionConfig{}, true)->size(), 28u);
  EXPECT_FALSE(admission_config_with(AdmissionConfig{}, false));
  // An empty file is not a missing one: it is unreadable, so no text is offered that would replace
  // it.
  EXPECT_FALSE(admission_config_with(parse_admission_config(""), true));
}

// ---- The commands ----

// The real process list over a /proc tree of the test's own, which first runs `before`: the write
// reads the processes once before staging and once after, so another program's edit can be timed.
class ScriptedProcesses final : public platform::ProcessList {
 public:
  explicit ScriptedProcesses(fs::path root) : list_(std::move(root)) {}
  tl::expected<std::vector<std::string>, platform::ProcessListFailure> executable_names() const override {
    // Runs before the list is taken, so the hook's work is done when the write goes on. Calling an
    // empty std::function throws, hence the condition.
    if (before) before();
    return list_.executable_names();
  }
  std::function<void()> before;

 private:
  platform::ProcProcessList list_;
};

// Runs `action` on the `n`th call.
std::function<void()> on_call(int n, std::function<void()> action) {
  // The lambda owns the count, so it starts at zero when the hook is made and earlier listings do
  // not matter. After the nth call the hook does nothing more.
  return [n, action = std::move(action), calls = 0]() mutable {
    if (++calls == n) action();
  };
}

class ClientAdmission : public ::testing::Test {
 protected:
  // processes takes its path from installation, so installation must stay declared before it:
  // members are built in the order of their declaration. The empty folder stands for a machine
  // without processes, which reads as stopped.
  ClientAdmission() : processes(installation.tree().path("proc")) {
    fs::create_directories(installation.tree().path("proc"));
    installation.write("Kestrine/Mods/Kestrine.Client/corvane.mod.json",
                       R"({"id": "kestrine.client", "type": "CorvaneMod", "version": "0.9.1",
                           "assembly": "Kestrine.Client.dll", "entryType": "Kestrine.Client.Mod",
                           "entryMethod": "Initialize"})");
    installation.write("Kestrine/Mods/Kestrine.Client/Kestrine.Client.dll", "MZ");
  }

  fs::path config() const { return installation.path("BepInEx/config/kestrine.client.cfg"); }
  void write_config(std::string_view bytes) const { installation.write("BepInEx/config/kestrine.client.cfg", bytes); }
  // The revision a caller would hold after a fresh read, none while there is no file. The shorter
  // write() sends it, so such a write is not refused as stale.
  std::optional<std::string> revision() const {
    if (!fs::exists(config())) return std::nullopt;
    return sha256_hex(read_file(config()));
  }

  Result<AdmissionState> read() {
    return read_client_admission(installation.executable(), installation.id(), processes);
  }
  Result<AdmissionState> write(bool enabled, std::optional<std::string> expected) {
    return write_client_admission(installation.executable(), installation.id(), expected, enabled, processes, record);
  }
  Result<AdmissionState> write(bool enabled) { return write(enabled, revision()); }

  void expect_no_staging_file() const {
    // Iterating over a folder that does not exist throws, and a write with nothing to do may leave
    // no folder behind.
    if (!fs::exists(config().parent_path())) return;
    for (const auto& entry : fs::directory_iterator(config().parent_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
  }

  // The executable's name makes this a player installation. One built without a name is refused by
  // these commands.
  StaffInstallation installation{"SonsOfTheForest.exe"};
  ScriptedProcesses processes;
  SharedServerProcessRecord record;
};

TEST_F(ClientAdmission, AMissingFileIsOffAndSwitchingOffWritesNothing) {
  auto state = read();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->state, "missing");
  EXPECT_EQ(state->enabled, false);
  EXPECT_EQ(state->config_path, installation.root() + "/BepInEx/config/kestrine.client.cfg");
  EXPECT_TRUE(state->client_available);
  EXPECT_EQ(state->client_version, "0.9.1");
  EXPECT_EQ(state->process_state, "stopped");
  EXPECT_TRUE(state->can_write);

  auto written = write(false, std::nullopt);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->state, "missing");
  // Off is what a missing file already means, so the write succeeds without creating even the
  // folders.
  EXPECT_FALSE(fs::exists(installation.path("BepInEx")));
}

TEST_F(ClientAdmission, SwitchingOnCreatesExactlyTheFile) {
  auto written = write(true, std::nullopt);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(config()), "EnableManagedAdmission=true\n");
  EXPECT_EQ(written->state, "configured");
  EXPECT_EQ(written->enabled, true);
  EXPECT_EQ(written->revision, sha256_hex("EnableManagedAdmission=true\n"));
  EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all, fs::perms(0644));
  expect_no_staging_file();
  // The JSON answer, key by key.
  EXPECT_EQ(json::to_text(*written),
            R"({"installationId":")" + installation.id() + R"(","root":")" + installation.root() +
                R"(","configPath":")" + config().string() + R"(","state":"configured","enabled":true,"revision":")" +
                sha256_hex("EnableManagedAdmission=true\n") +
                R"(","configProblem":null,"clientAvailable":true,"clientVersion":"0.9.1","clientProblem":null,)"
                R"("processState":"stopped","processProblem":null,"canWrite":true,"writeProblem":null})");
}

TEST_F(ClientAdmission, SwitchingKeepsEveryOtherByte) {
  const std::string before = "\xEF\xBB\xBF# managed\r\n EnableManagedAdmission = TRUE \r\n";
  write_config(before);
  auto off = write(false);
  ASSERT_TRUE(off) << off.error().message;
  // TRUE becomes a lower-case false, one byte longer, while the mark, comment, spaces and line
  // endings stay. Switching on again gives true and not the earlier TRUE.
  EXPECT_EQ(read_file(config()), "\xEF\xBB\xBF# managed\r\n EnableManagedAdmission = false \r\n");
  EXPECT_EQ(off->enabled, false);
  auto on = write(true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(read_file(config()), "\xEF\xBB\xBF# managed\r\n EnableManagedAdmission = true \r\n");
  // The same value again changes nothing: the file is the same file.
  struct stat before_again {};
  ASSERT_EQ(::stat(config().c_str(), &before_again), 0);
  auto again = write(true);
  ASSERT_TRUE(again) << again.error().message;
  struct stat after_again {};
  ASSERT_EQ(::stat(config().c_str(), &after_again), 0);
  // A write that changes something moves a staged file into place, which gives the path another
  // inode. The same inode therefore shows that nothing was replaced, which equal contents alone
  // would not prove.
  EXPECT_EQ(after_again.st_ino, before_again.st_ino);
  expect_no_staging_file();
}

// The game reads its config ignoring letter case: folders and a file spelled otherwise on disk are
// the ones read and changed, and no second tree grows beside them.
TEST_F(ClientAdmission, UsesTheConfigWhateverItsLetterCase) {
  const fs::path spelled_otherwise = installation.write("bepinex/CONFIG/Kestrine.Client.CFG", "EnableManagedAdmission=false\n");
  auto state = read();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->state, "configured");
  EXPECT_EQ(state->enabled, false);
  EXPECT_EQ(state->config_path, spelled_otherwise.string());

  // revision() would look under the usual spelling, find no file and give none, so the hash is
  // taken from the file that is there.
  auto on = write(true, sha256_hex(read_file(spelled_otherwise)));
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(read_file(spelled_otherwise), "EnableManagedAdmission=true\n");
  EXPECT_FALSE(fs::exists(installation.path("BepInEx")));

  // A missing file goes into the folder that is there, as spelled there.
  fs::remove(spelled_otherwise);
  auto created = write(true, std::nullopt);
  ASSERT_TRUE(created) << created.error().message;
  // The folders keep the spelling found on disk, but the new file gets the standard lower-case
  // name and not that of the removed one.
  EXPECT_EQ(read_file(installation.path("bepinex/CONFIG/kestrine.client.cfg")), "EnableManagedAdmission=true\n");
  EXPECT_FALSE(fs::exists(installation.path("BepInEx")));
}

TEST_F(ClientAdmission, SizeLimits) {
  std::string at_limit = "EnableManagedAdmission=true\n";
  // The 28 bytes of the setting, one # and 995 times x make exactly 1024. That much can be read,
  // but turning true into false adds a byte, and the resulting 1025 are refused before the file is
  // touched.
  at_limit += "#" + std::string(1024 - at_limit.size() - 1, 'x');
  write_config(at_limit);
  auto read_back = read();
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->state, "configured");
  auto grown = write(false);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message,
            "The changed managed admission config would exceed the 1024-byte limit. Its contents were preserved.");
  EXPECT_EQ(read_file(config()), at_limit);

  write_config(at_limit + "x");
  auto over = read();
  // A file that is too long is a state within a successful read, not an error, and enabled is then
  // unknown rather than off.
  ASSERT_TRUE(over);
  EXPECT_EQ(over->state, "unreadable");
  EXPECT_EQ(over->enabled, std::nullopt);
  EXPECT_EQ(over->config_problem, config().string() + " exceeds the 1024-byte limit.");
}

TEST_F(ClientAdmission, StaleRevisionsAreRefused) {
  write_config("EnableManagedAdmission=true\n");
  std::string upper = *revision();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two revisions that do not fit: none, which claims that there is no file, and the right digest
  // in upper case. Revisions are compared as exact text, so the second is stale too.
  for (const std::optional<std::string>& expected : {std::optional<std::string>(), std::optional<std::string>(upper)}) {
    auto written = write(false, expected);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, kStale);
    EXPECT_EQ(read_file(config()), "EnableManagedAdmission=true\n");
  }
}

TEST_F(ClientAdmission, AnEditWhileTheChangeIsPreparedIsKept) {
  write_config("EnableManagedAdmission=true\n");
  // Taken before the other program's edit, so the check at the start passes and the change can
  // only be noticed after staging.
  const std::optional<std::string> expected = revision();
  // The second process check comes after the file was staged: another program edits it then.
  processes.before = on_call(2, [&] { write_config("# theirs\nEnableManagedAdmission=true\n"); });
  auto written = write(false, expected);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kChangedMeanwhile);
  EXPECT_EQ(read_file(config()), "# theirs\nEnableManagedAdmission=true\n");
  expect_no_staging_file();

  // A file made meanwhile where none was is not replaced either.
  fs::remove(config());
  // A new hook starts its count again, so the second listing of this write is the one meant.
  processes.before = on_call(2, [&] { write_config("EnableManagedAdmission=false\n"); });
  written = write(true, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kChangedMeanwhile);
  EXPECT_EQ(read_file(config()), "EnableManagedAdmission=false\n");
  expect_no_staging_file();
}

TEST_F(ClientAdmission, WhatBlocksAWrite) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string process_state;
    std::string write_problem;
  };
  const std::string unreadable_list =
      "Could not enumerate running processes (Windows error 5). Managed admission cannot be changed until process "
      "status is known.";
  // The order matters: the clean-up after a case does not bring the client package back, so the
  // case that removes it has to stay last. The second case has two reasons to refuse at once and
  // shows that the config's is reported, while process_state still says running.
  const Case cases[] = {
      {"a running game",
       [&] {
         // Arguments in a /proc command line end with a NUL byte. The game must be recognised from
         // the last part of a Windows path, divided by backslashes.
         testing::FakeProcTree(installation.tree().path("proc"))
             .add("4242", std::string("C:\\Games\\SonsOfTheForest.exe") + '\0');
       },
       "running", std::string(kRunning)},
      {"an unreadable config beats a running game",
       [&] {
         testing::FakeProcTree(installation.tree().path("proc"))
             .add("4242", std::string("SonsOfTheForestDS.exe") + '\0');
         write_config("EnableManagedAdmission=yes\n");
       },
       "running", std::string(kNotOneSetting)},
      {"a config that Vortex deployed",
       [&] {
         // The manifest claims a config that does not exist yet and spells its path with
         // backslashes. Both still block the write, and the message uses forward slashes.
         installation.write("vortex.deployment.json",
                            R"({"files": [{"relPath": "BepInEx\\config\\kestrine.client.cfg"}]})");
       },
       "stopped",
       "BepInEx/config/kestrine.client.cfg is managed by Vortex. Its current contents were not changed; resolve its "
       "ownership in Vortex before retrying."},
      {"no client package", [&] { fs::remove_all(installation.path("Kestrine")); }, "stopped",
       "Install the Kestrine Client package in this player installation before changing managed admission."},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto state = read();
    ASSERT_TRUE(state) << c.name << ": " << state.error().message;
    EXPECT_EQ(state->process_state, c.process_state) << c.name;
    EXPECT_FALSE(state->can_write) << c.name;
    EXPECT_EQ(state->write_problem, c.write_problem) << c.name;
    // This sends the current revision, so the refusal cannot be about a stale one. The write must
    // give the very message that the read announced.
    auto written = write(true);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().message, c.write_problem) << c.name;
    // Back to a clean installation for the next case.
    fs::remove_all(installation.tree().path("proc"));
    fs::create_directories(installation.tree().path("proc"));
    fs::remove(config());
    fs::remove(installation.path("vortex.deployment.json"));
  }

  // A process list that cannot be read does not make the read fail; the state becomes unknown and
  // the error number goes into the text. The client package is gone by now, so only the process
  // fields are compared.
  const testing::UnreadableProcessList unreadable(platform::ProcessListFailure::Stage::Walk, 5);
  auto unknown = read_client_admission(installation.executable(), installation.id(), unreadable);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->process_state, "unknown");
  EXPECT_EQ(unknown->process_problem, unreadable_list);
}

TEST_F(ClientAdmission, OnlyForTheSelectedPlayerInstallation) {
  StaffInstallation server;
  // The id belongs to the server installation, so the refusal is about its kind, and both commands
  // must give it. Further down the kind is right and the id is wrong.
  for (bool writing : {false, true}) {
    auto answer = writing
                      ? write_client_admission(server.executable(), server.id(), std::nullopt, true, processes, record)
                      : read_client_admission(server.executable(), server.id(), processes);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Managed client admission requires a player installation.");
  }
  auto changed = read_client_admission(installation.executable(), std::string(64, 'f'), processes);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "The player installation no longer matches its selected identity. Select it again before changing managed "
            "admission.");
}

TEST_F(ClientAdmission, WaitsForNoOtherUpdate) {
  // held lives until the end of the test, so the write meets a lock that is already taken. It
  // answers with an error and creates no config.
  auto held = lock_native_updates(installation.root(), processes, record);
  ASSERT_TRUE(held);
  auto written = write(true, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("Could not lock native mod updates in " + installation.root()))
      << written.error().message;
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(ClientAdmission, AFailedStepLeavesTheFileAndNoStagingFile) {
  const std::string before = "# keep\nEnableManagedAdmission=false\n";
  // Each pass starts from the same file and makes step n of the write fail, so the failure moves
  // one step further every time.
  for (uint64_t n = 1;; ++n) {
    write_config(before);
    auto plan = FaultPlan::fail_at(n);
    auto written = write(true);
    const std::string after = read_file(config());
    // Success is accepted even with a failed step, as long as the new text is in place. A failed
    // folder sync counts as done only if the file has changed; with the old bytes still there it
    // falls to the last branch like other failures.
    if (written) {
      EXPECT_EQ(after, "# keep\nEnableManagedAdmission=true\n") << n;
    } else if (plan.stopped_at() == "sync folder" && after != before) {
      // The flush after the rename failed: the move itself is done, and the message is the move's.
      EXPECT_EQ(after, "# keep\nEnableManagedAdmission=true\n") << n;
      EXPECT_TRUE(written.error().message.starts_with("Could not move ")) << written.error().message;
    } else {
      EXPECT_EQ(after, before) << plan.stopped_at();
    }
    expect_no_staging_file();
    // Not reached means that the write ended before step n, so the earlier steps have all had
    // their turn. The test stands at the end so that this undisturbed pass is compared too.
    if (!plan.reached()) break;
  }
}

}  // namespace
}  // namespace kestrine::staff
