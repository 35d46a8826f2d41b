/*
 * Checks how a game folder is resolved, how the profile stored in it is encoded, written and read
 * back, and how observed paths turn into install paths. A typical test takes a SampleGame, fills
 * in its empty profile, sends it through write_profile_lock or encode_profile_lock, and compares
 * the outcome with read_profile_lock and the raw bytes on disk. Calls to value() expect success,
 * while message_of gives the error's text, or "(passes)" where there is none. Two tests use a
 * FaultPlan to stop a write at its nth operation and look at what is left. Exact messages, byte
 * limits and the order of checks are all pinned here.
 */
#include "mod_profile/profile_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fault_injection.h"
#include "base/sha256.h"
#include "fixtures/native_samples.h"
#include "fixtures/outcome_text.h"
#include "fixtures/profile_samples.h"
#include "mod_profile/profile_validation.h"

namespace kestrine::mod_profile {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::SampleGame;
using testing::sample_catalog_package;
using testing::sample_sha256;

using testing::kIncomplete;
// Converted once, since the table of refused files keeps its expected errors as std::string.
const std::string kUnsupported(kUnsupportedProfileSchema);

using testing::message_of;

// The names in the folder that a profile write may leave behind after a crash.
std::vector<std::string> staging_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Bare names without the folder: a caller that removes one has to join it to the folder again.
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kProfileStagingPrefix)) names.push_back(name);
  }
  return names;
}

// The game root comes from the sample's empty profile, so the result belongs to that game folder.
// Requested roots and archive pins stay as they are in the empty profile; a test that needs them
// adds them itself.
ModProfile profile_with(const SampleGame& game, std::vector<ProfilePackage> packages) {
  ModProfile profile = game.empty_profile();
  profile.packages = std::move(packages);
  return profile;
}

// The same server folder is accepted or refused by the second argument alone, while a player
// folder is accepted under either.
TEST(ProfileGameRoot, ResolvesPlayerAndServerFolders) {
  SampleGame player;
  player.tree().write("server/SonsOfTheForestDS.exe", "MZ");
  player.tree().make_dir("empty");
  // The link leads to a folder that is accepted under its own name, so the refusal below can only
  // come from the link.
  fs::create_directory_symlink(player.folder(), player.tree().path("link"));
  // The resolver answers with the canonical path, so the expected value has to be canonical too.
  const fs::path server = fs::canonical(player.tree().path("server"));

  // This leads back to the same folder because the sample's game folder is itself called "game".
  // The answer must be the plain path, without the dots.
  const std::string with_dots = (player.folder() / ".." / "game").string();
  EXPECT_EQ(resolve_profile_game_root(with_dots, ServerFolders::Refused).value(), player.folder());
  EXPECT_EQ(resolve_profile_game_root(player.folder().string(), ServerFolders::Allowed).value(), player.folder());
  EXPECT_EQ(resolve_profile_game_root(server.string(), ServerFolders::Allowed).value(), server);
  EXPECT_EQ(message_of(resolve_profile_game_root(server.string(), ServerFolders::Refused)),
            kNoPlayerFolderForProfile);
  EXPECT_EQ(message_of(resolve_profile_game_root(player.tree().path("empty").string(), ServerFolders::Allowed)),
            kNoGameFolderForProfile);
  EXPECT_EQ(message_of(resolve_profile_game_root(player.tree().path("link").string(), ServerFolders::Allowed)),
            "Refusing to update through a linked path: " + player.tree().path("link").string());
  // A folder that does not exist gives the system's own error, unlike an existing folder without a
  // game, which gets the message two checks above.
  EXPECT_EQ(message_of(resolve_profile_game_root(player.tree().path("gone").string(), ServerFolders::Allowed)),
            "Could not inspect " + player.tree().path("gone").string() + ": No such file or directory (os error 2)");
}

// The game's platform finds files ignoring letter case, and so does the profile code: the
// executables that make a game folder, and the profile file, which is then read and replaced under
// the name it has on disk, never written a second time beside it.
TEST(ProfileLockFile, FindsItsFilesWhateverTheirLetterCase) {
  SampleGame game;
  game.tree().write("player/sonsoftheforest.exe", "MZ");
  game.tree().write("server/SONSOFTHEFORESTDS.EXE", "MZ");
  const fs::path player = fs::canonical(game.tree().path("player"));
  const fs::path server = fs::canonical(game.tree().path("server"));
  EXPECT_EQ(resolve_profile_game_root(player.string(), ServerFolders::Refused).value(), player);
  EXPECT_EQ(resolve_profile_game_root(server.string(), ServerFolders::Allowed).value(), server);

  // Written under the usual name first and then renamed, so the reads and the write that follow
  // have to find the file by comparing names without regard to case.
  const ModProfileRead written = write_profile_lock(game.folder(), game.empty_profile()).value();
  const fs::path spelled_otherwise = game.folder() / "Kestrine-Profile.Lock.JSON";
  fs::rename(game.lock_file(), spelled_otherwise);
  EXPECT_EQ(read_profile_lock(game.folder()).value(), written);

  ModProfile changed = profile_with(game, {sample_catalog_package("alpha")});
  changed.archives = {testing::pin_archive(changed.packages[0])};
  changed.requested_roots = {"alpha"};
  const ModProfileRead rewritten = write_profile_lock(game.folder(), changed).value();
  // This needs a file system that tells letter case apart, as does the last check of this test:
  // there, a second file written under the usual name would show up here.
  EXPECT_FALSE(fs::exists(game.lock_file()));
  EXPECT_EQ(sha256_hex(read_file(spelled_otherwise)), rewritten.revision);
  EXPECT_EQ(read_profile_lock(game.folder()).value(), rewritten);

  // Two names for the one file the game would open: neither is taken.
  game.tree().write("game/kestrine-profile.lock.json", read_file(spelled_otherwise));
  EXPECT_EQ(message_of(read_profile_lock(game.folder())),
            game.lock_file().string() + " matches more than one name in the game folder.");
}

// A missing file is a successful read with neither profile nor revision, not an error, so callers
// must look at the optional fields before using them.
TEST(ProfileLockFile, ReadsNothingWhereThereIsNoFile) {
  SampleGame game;
  const ModProfileRead read = read_profile_lock(game.folder()).value();
  EXPECT_FALSE(read.profile);
  EXPECT_FALSE(read.revision);
  EXPECT_EQ(serialize_mod_profile_read(read).value(), R"({"profile":null,"revision":null})");
}

TEST(ProfileLockFile, WritesAndReadsBackTheSameBytesAndRevision) {
  SampleGame game;
  ModProfile profile = profile_with(game, {sample_catalog_package("alpha")});
  profile.archives = {testing::pin_archive(profile.packages[0])};
  profile.requested_roots = {"alpha"};

  const ModProfileRead written = write_profile_lock(game.folder(), profile).value();
  const std::string bytes = read_file(game.lock_file());
  EXPECT_EQ(written.profile, profile);
  EXPECT_EQ(written.revision, sha256_hex(bytes));
  EXPECT_EQ(bytes, serialize_mod_profile(profile, json::Layout::Pretty).value());
  // No line break follows the closing brace. The revision is the hash of the exact bytes, so even
  // one added character would change it.
  EXPECT_EQ(bytes.back(), '}');

  const ModProfileRead read = read_profile_lock(game.folder()).value();
  EXPECT_EQ(read, written);
  // Encoding an equal profile again gives the same bytes, so a repeated write leaves the revision
  // as it was.
  EXPECT_EQ(write_profile_lock(game.folder(), profile).value().revision, written.revision);
  EXPECT_EQ(read_file(game.lock_file()), bytes);
  EXPECT_TRUE(staging_files(game.folder()).empty());

  struct stat st;
  ASSERT_EQ(::stat(game.lock_file().c_str(), &st), 0);
  // The mask drops the file type bits. The owner may write the stored file and everyone may read
  // it, whatever mode the staging file began with.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Any layout is read; the revision is that of the bytes as stored.
  const std::string compact = serialize_mod_profile(profile, json::Layout::Compact).value() + "\n";
  game.tree().write("game/kestrine-profile.lock.json", compact);
  const ModProfileRead reread = read_profile_lock(game.folder()).value();
  EXPECT_EQ(reread.profile, profile);
  EXPECT_EQ(reread.revision, sha256_hex(compact));
}

TEST(ProfileLockFile, StoresAnEarlierEncodingOnlyOfTheSameProfileAndStillChecksTheGameFolder) {
  SampleGame game;
  const ModProfile profile = profile_with(game, {sample_catalog_package("alpha")});
  // Pairs a profile with the text made from it. The write compares this profile with the one it is
  // given to decide whether the text may be stored as it stands.
  const EncodedProfile encoded{profile, encode_profile_lock(game.folder(), profile).value()};

  // The same profile: the bytes stored are the encoding's.
  const ModProfileRead written = write_profile_lock(game.folder(), profile, &encoded).value();
  EXPECT_EQ(read_file(game.lock_file()), encoded.bytes);
  EXPECT_EQ(written.revision, sha256_hex(encoded.bytes));

  // Another profile is encoded afresh, whatever bytes the earlier encoding holds.
  ModProfile other = profile;
  other.requested_roots = {"alpha"};
  // Its text is not even JSON, so had the write trusted the pointer without comparing the
  // profiles, the file would hold this text and the next check would fail.
  const EncodedProfile stale{profile, "not this profile"};
  write_profile_lock(game.folder(), other, &stale).value();
  EXPECT_EQ(read_file(game.lock_file()), encode_profile_lock(game.folder(), other).value());

  // The game folder is checked against the profile's even where the encoding is reused.
  SampleGame elsewhere;
  // Profile and encoding match each other here, but both name the first sample's folder. The
  // refusal has to come before anything is left in the second folder.
  EXPECT_EQ(message_of(write_profile_lock(elsewhere.folder(), profile, &encoded)),
            "kestrine-profile.lock.json belongs to a different game folder. It was preserved.");
  EXPECT_FALSE(fs::exists(elsewhere.lock_file()));
  EXPECT_TRUE(staging_files(elsewhere.folder()).empty());
}

TEST(ProfileLockFile, ATextMadeInTheRoomOfALongerOneHoldsNothingOfIt) {
  SampleGame game;
  const ModProfile small = profile_with(game, {sample_catalog_package("alpha")});
  const std::string expected = encode_profile_lock(game.folder(), small).value();
  ModProfile large = small;
  // Pads the profile until its encoded text is exactly 262144 bytes long, as the size check at the
  // end of this test confirms.
  testing::pad_profile_to(large, 256 * 1024);
  // Long texts handed back leave their room for the next ones.
  for (int i = 0; i < 3; ++i) recycle_profile_text(encode_profile_lock(game.folder(), large).value());

  const std::string made = encode_profile_lock(game.folder(), small).value();
  EXPECT_EQ(made, expected);
  // A string's capacity survives clearing and moving, but a copy need not keep it. The short text
  // having room for 262144 bytes shows that a recycled buffer was used and was passed on by moves.
  EXPECT_GE(made.capacity(), 256u * 1024) << "made in the room of a longer text";
  write_profile_lock(game.folder(), small).value();
  EXPECT_EQ(read_file(game.lock_file()), expected);
  write_profile_lock(game.folder(), large).value();
  EXPECT_EQ(read_file(game.lock_file()).size(), 256u * 1024);
}

TEST(ProfileLockFile, RefusesBadFilesAndLeavesThemAsTheyWere) {
  SampleGame game;
  const std::string valid = serialize_mod_profile(game.empty_profile(), json::Layout::Pretty).value();
  // The quoting adds the surrounding quotation marks itself, which is why the raw strings below
  // stop right after the colon.
  const std::string root = json::quote(game.folder().string());
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // Text that is broken, too deep or too long answers kIncomplete, while a readable document whose
  // schema is missing or not a supported whole number answers kUnsupported. The nesting case
  // counts the outer object and 127 arrays, 128 levels in all. The size case adds limit + 1 -
  // valid.size() spaces to a valid text, which makes it one byte too long.
  const std::vector<Case> cases = {
      {"empty", "", kIncomplete},
      {"white space only", " \n\t", kIncomplete},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, kIncomplete},
      {"not UTF-8", R"({"schemaVersion":1,"gameRoot":")" + game.folder().string() + "\xFF\"}", kIncomplete},
      {"trailing text", valid + "x", kIncomplete},
      {"128 levels", R"({"schemaVersion":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}", kIncomplete},
      {"larger than 4 MiB", valid + std::string(kProfileLockByteLimit + 1 - valid.size(), ' '), kIncomplete},
      {"schema 3", R"({"schemaVersion":3})", kUnsupported},
      {"schema 1.0", R"({"schemaVersion":1.0})", kUnsupported},
      {"schema as text", R"({"schemaVersion":"1"})", kUnsupported},
      {"schema -1", R"({"schemaVersion":-1})", kUnsupported},
      {"no schema", R"({"gameRoot":"/"})", kUnsupported},
      {"top-level array", R"([1,"/",[],[],[],null])", kUnsupported},
      {"unknown key", R"({"schemaVersion":1,"gameRoot":)" + root +
                          R"(,"requestedRoots":[],"packages":[],"archives":[],"extra":1})",
       kIncomplete},
      {"missing field", R"({"schemaVersion":1,"gameRoot":)" + root + R"(,"packages":[],"archives":[]})", kIncomplete},
      {"foreign game folder", R"({"schemaVersion":1,"gameRoot":)" + json::quote(game.tree().root().string()) +
                                  R"(,"requestedRoots":[],"packages":[],"archives":[]})",
       "kestrine-profile.lock.json belongs to a different game folder. It was preserved."},
  };
  for (const Case& c : cases) {
    // Written straight to disk under the name that lock_file() gives, because write_profile_lock
    // would refuse such content.
    game.tree().write("game/kestrine-profile.lock.json", c.bytes);
    EXPECT_EQ(message_of(read_profile_lock(game.folder())), c.error) << c.what;
    // A refused read must not repair, move or delete the file, so the user's data stays available.
    EXPECT_EQ(read_file(game.lock_file()), c.bytes) << c.what;
  }

  // Exactly 4 MiB is read: white space is free.
  const std::string full = valid + std::string(kProfileLockByteLimit - valid.size(), '\n');
  game.tree().write("game/kestrine-profile.lock.json", full);
  EXPECT_EQ(read_profile_lock(game.folder()).value().revision, sha256_hex(full));

  // The later of two equal keys counts.
  const std::string twice = R"({"schemaVersion":1,"gameRoot":)" + root +
                            R"(,"requestedRoots":[],"packages":[],"archives":[],"pendingPlan":{"id":"x"},"pendingPlan":null})";
  // The first pendingPlan has nothing but an id and the second is null, so the file passes only if
  // the null replaces the earlier value.
  game.tree().write("game/kestrine-profile.lock.json", twice);
  EXPECT_EQ(message_of(read_profile_lock(game.folder())), "(passes)");
}

TEST(ProfileLockFile, RefusesLinksAndFoldersInItsPlace) {
  SampleGame game;
  const fs::path lock = game.lock_file();
  const std::string valid = serialize_mod_profile(game.empty_profile(), json::Layout::Pretty).value();
  // A valid profile outside the game folder: reading it through a link would succeed, so the
  // refusals below are about the link and not the content.
  const fs::path elsewhere = game.tree().write("elsewhere.json", valid);

  fs::create_symlink(elsewhere, lock);
  EXPECT_EQ(message_of(read_profile_lock(game.folder())), "Refusing to update through a linked path: " + lock.string());
  EXPECT_EQ(message_of(write_profile_lock(game.folder(), game.empty_profile())),
            "Refusing to update through a linked path: " + lock.string());
  // The refused write must not have gone through the link and replaced the file it points to.
  EXPECT_EQ(read_file(elsewhere), valid);
  // Removes the link and not its target, which the hard link below still needs. Each case has to
  // clear the name, as the next one creates it anew.
  fs::remove(lock);

  // A second name for the same file counts as a link too.
  fs::create_hard_link(elsewhere, lock);
  EXPECT_EQ(message_of(read_profile_lock(game.folder())), "Refusing to update through a linked path: " + lock.string());
  fs::remove(lock);

  fs::create_directory(lock);
  EXPECT_EQ(message_of(read_profile_lock(game.folder())), "Refusing to replace a folder: " + lock.string());
  EXPECT_EQ(message_of(write_profile_lock(game.folder(), game.empty_profile())),
            "Refusing to replace a folder: " + lock.string());
  fs::remove(lock);

  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. The reader therefore has to find out what the entry is without such a wait, or this test
  // would hang.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(message_of(read_profile_lock(game.folder())), "Expected an ordinary file at " + lock.string());
}

TEST(ProfileLockFile, KeepsTheStoredFileWhenAWriteIsRefused) {
  SampleGame game;
  write_profile_lock(game.folder(), game.empty_profile()).value();
  const std::string before = read_file(game.lock_file());

  // The first refusal comes from the checks of the records, the second from a path that cannot be
  // turned into JSON text. Both must come before the stored file is touched.
  ModProfile invalid = game.empty_profile();
  invalid.schema_version = 3;
  EXPECT_EQ(message_of(write_profile_lock(game.folder(), invalid)),
            "kestrine-profile.lock.json uses unsupported schema 3. Update Manager to read it; the file was preserved.");
  ModProfile unwritable = game.empty_profile();
  unwritable.pending_plan = testing::sample_catalog_plan("p", "alpha");
  InstallStep& step = unwritable.pending_plan->steps[0];
  unwritable.archives = {testing::pin_archive(step.package)};
  step.status = "applying";
  // The byte 0xFF occurs in no UTF-8 text, so this path cannot be encoded.
  step.targets = std::vector<TargetReceipt>{{"Mods/\xFF.dll", std::nullopt, sample_sha256('1')}};
  EXPECT_EQ(message_of(write_profile_lock(game.folder(), unwritable)), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(game.lock_file()), before);
  EXPECT_TRUE(staging_files(game.folder()).empty());
}

TEST(ProfileLockFile, KeepsItsSizeLimits) {
  SampleGame game;
  ModProfile profile = game.empty_profile();
  // This is 24 bytes below 4194304, and so inside the 32 bytes kept back for an available
  // checkpoint. It passes because this profile has no checkpoint.
  testing::pad_profile_to(profile, 4194280);
  EXPECT_EQ(message_of(write_profile_lock(game.folder(), profile)), "(passes)");
  ModProfile full = game.empty_profile();
  testing::pad_profile_to(full, kProfileLockByteLimit);
  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), full)), "(passes)");
  // One more character in a padded pin takes the text from exactly the limit to one byte beyond
  // it.
  full.archives.back().url += "u";
  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), full)), kIncomplete);
  // The checks of the records answer before the size does.
  full.schema_version = 3;
  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), full)),
            "kestrine-profile.lock.json uses unsupported schema 3. Update Manager to read it; the file was preserved.");

  // While a checkpoint is available, 32 bytes stay in hand.
  ModProfile with_checkpoint = game.empty_profile();
  with_checkpoint.schema_version = 2;
  with_checkpoint.rollback = testing::sample_checkpoint("plan");
  testing::pad_profile_to(with_checkpoint, kProfileLockAvailableCheckpointLimit);
  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), with_checkpoint)), "(passes)");
  with_checkpoint.archives.back().url += "u";
  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), with_checkpoint)), kIncomplete);
  // "available" and "restoring" both have nine letters, so the text is still one byte over the
  // smaller limit. It passes because that limit applies only while the checkpoint is available.
  with_checkpoint.rollback->phase = "restoring";
  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), with_checkpoint)), "(passes)");
}

TEST(ProfileLockFile, AnswersTheFirstBrokenRuleInTheOrderTheRecordsAreChecked) {
  // The checks run side by side: each broken rule below comes later in the order than the next
  // case's, and each case answers its own.
  SampleGame game;
  ModProfile profile = game.empty_profile();
  profile.schema_version = 2;
  profile.rollback = testing::sample_checkpoint("plan");
  profile.rollback->receipts.push_back(testing::sample_receipt(0, "Alpha"));
  profile.rollback->receipts.back().files.targets.front().relative_path = "../Alpha.dll";
  struct Case {
    const char* what;
    std::function<void(ModProfile&)> change;
    std::string expected;
  };
  // The changes add up: the third case still has the bad receipt and the empty plan. The answers
  // show the order, with the game folder before the pending plan and the plan before the rollback
  // receipts.
  const Case cases[] = {
      {"a receipt's target outside the game folder", [](ModProfile&) {}, "Invalid update path: ../Alpha.dll"},
      {"and a pending plan without steps", [](ModProfile& broken) { broken.pending_plan = InstallPlan{}; },
       std::string(kIncomplete)},
      {"and another game folder", [&](ModProfile& broken) { broken.game_root = game.folder().parent_path().string(); },
       "kestrine-profile.lock.json belongs to a different game folder. It was preserved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(profile);
    // Repeated because the checks run side by side: an answer that depended on which one finished
    // first could come out right in a single run.
    for (int run = 0; run < 20; ++run) EXPECT_EQ(message_of(encode_profile_lock(game.folder(), profile)), c.expected);
    // Validation by itself has to give the same answer as encoding, so the two cannot drift apart
    // in their order.
    EXPECT_EQ(message_of(validate_mod_profile(game.folder(), profile)), c.expected);
  }
}

TEST(ProfileLockFile, KeepsRoomToRollBack) {
  SampleGame game;
  // 1024 earlier package records of about 2.3 KiB: the profile holds them once, the profile after a
  // rollback twice, which passes 4 MiB.
  ModProfile profile = game.empty_profile();
  profile.schema_version = 2;
  profile.rollback = testing::sample_checkpoint("plan");
  // Fills the checkpoint to its permitted number of packages. The long names provide the size, and
  // each id differs from the others.
  for (size_t i = 0; i < kMaxCheckpointPackages; ++i) {
    ProfilePackage package = sample_catalog_package(fmt::format("mod{}", i));
    package.name = std::string(2048, 'n');
    profile.rollback->before_packages.push_back(package);
  }
  // Measured on a copy in the "discarding" phase, because encoding it as available would be
  // refused for lack of room and give no length.
  const size_t length = encode_profile_lock(game.folder(), [&] {
                          ModProfile discarding = profile;
                          discarding.rollback->phase = "discarding";
                          return discarding;
                        }()).value().size();
  // Together these two show that the profile fits when its records are held once but not twice, so
  // the refusal below is about the rollback and not about the profile's own size.
  ASSERT_LT(length, kProfileLockAvailableCheckpointLimit);
  ASSERT_GT(2 * length, kProfileLockByteLimit);

  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), profile)), kNoRollbackRoom);
  // The checks of the records answer before the room does.
  ModProfile unsupported = profile;
  unsupported.schema_version = 3;
  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), unsupported)),
            "kestrine-profile.lock.json uses unsupported schema 3. Update Manager to read it; the file was preserved.");
  profile.rollback->phase = "restoring";
  // A rollback in progress still needs its earlier records, so the room is demanded in this phase
  // too, and nothing is written.
  EXPECT_EQ(message_of(write_profile_lock(game.folder(), profile)), kNoRollbackRoom);
  EXPECT_FALSE(fs::exists(game.lock_file()));
  // Once released, the earlier records are no longer needed.
  profile.rollback->phase = "discarding";
  EXPECT_EQ(message_of(write_profile_lock(game.folder(), profile)), "(passes)");

  // Half of them fit twice.
  profile.rollback->phase = "available";
  // 512 records of about 2.3 KiB take about 1.2 MiB once and 2.3 MiB twice, well below 4 MiB.
  profile.rollback->before_packages.resize(kMaxCheckpointPackages / 2);
  EXPECT_EQ(message_of(encode_profile_lock(game.folder(), profile)), "(passes)");
}

TEST(ProfileLockFile, MeasuresTheRoomToRollBackToTheByte) {
  SampleGame game;
  ModProfile profile = game.empty_profile();
  profile.schema_version = 2;
  profile.requested_roots = {"mod0", "native.now"};
  // The current packages differ from the earlier ones on purpose: mod0 has another version and
  // native.now is not among the earlier records. The room must be worked out from the earlier
  // packages and not from these.
  profile.packages = {sample_catalog_package("mod0", "2.0.0"),
                      testing::sample_native_package(testing::sample_native_archive("native.now", "Now"))};
  profile.rollback = testing::sample_checkpoint("plan");
  profile.rollback->before_requested_roots = {"mod0"};
  // 640 names of 2000 bytes come to 1280000 bytes, or 2560000 when held twice, which leaves space
  // below 4 MiB for the padding pins.
  for (size_t i = 0; i < 640; ++i) {
    ProfilePackage package = sample_catalog_package(fmt::format("mod{}", i));
    package.name = std::string(2000, 'n');
    profile.rollback->before_packages.push_back(package);
  }
  profile.rollback->before_packages.push_back(
      testing::sample_native_package(testing::sample_native_archive("native.before", "Before")));
  profile.rollback->receipts = {testing::sample_receipt(0, "mod0"), testing::sample_receipt(1, "native.now")};

  // The profile after a complete rollback, built as a release would leave it, padded to the limit
  // with pins, which both texts hold once.
  auto settled_form = [](const ModProfile& current) {
    // The copy keeps before_packages in the rollback and also puts them in packages, so each
    // earlier record appears twice in the settled text.
    ModProfile settled = current;
    settled.requested_roots = current.rollback->before_requested_roots;
    settled.packages = current.rollback->before_packages;
    settled.pending_plan.reset();
    // "discarding" is one letter longer than "available", so a measurement that kept the current
    // phase would be a byte short.
    settled.rollback->phase = "discarding";
    for (PackReceipt& receipt : settled.rollback->receipts) receipt.restored = true;
    return settled;
  };
  auto settled_of = [&](const ModProfile& current) {
    return serialize_mod_profile(settled_form(current), json::Layout::Pretty).value().size();
  };
  // The padding is made on the settled form, as that is the text that must reach the limit. Only
  // the pins are then copied back, and the check below confirms that they account for all of it.
  ModProfile padded = settled_form(profile);
  testing::pad_profile_to(padded, kProfileLockByteLimit);
  profile.archives = padded.archives;
  ASSERT_EQ(settled_of(profile), kProfileLockByteLimit);

  // Exactly at the limit fits; a byte more does not. Then each earlier record's change counts
  // twice, in either direction, as often as they change.
  std::string& name = profile.rollback->before_packages.front().name;
  std::string& url = profile.archives.back().url;
  // The changes add up. Against the limit the settled text is 0, then +1 with the longer pin, -1
  // when an earlier name loses a byte that counts twice, +1 with that byte back, 0 with the pin
  // restored, and +2 with a longer name. Only the values up to 0 pass.
  const struct {
    const char* what;
    std::function<void()> change;
    std::string_view expected;
  } cases[] = {
      {"at the limit", [] {}, "(passes)"},
      {"a pin a byte longer", [&] { url += "u"; }, kNoRollbackRoom},
      {"and an earlier record a byte shorter", [&] { name.pop_back(); }, "(passes)"},
      {"and that record as it was", [&] { name += "n"; }, kNoRollbackRoom},
      {"and the pin as it was", [&] { url.pop_back(); }, "(passes)"},
      {"and an earlier record a byte longer", [&] { name += "n"; }, kNoRollbackRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // Encodes the settled form in full to confirm the expectation first, so that the answer of
    // encode_profile_lock is compared with a real length.
    ASSERT_EQ(settled_of(profile) <= kProfileLockByteLimit, c.expected == "(passes)");
    EXPECT_EQ(message_of(encode_profile_lock(game.folder(), profile)), c.expected);
  }
}

TEST(ProfileLockFile, LeavesTheOldOrTheNewFileWhereverAWriteStops) {
  SampleGame game;
  const ModProfileRead old_read = write_profile_lock(game.folder(), game.empty_profile()).value();
  ModProfile next = game.empty_profile();
  next.packages = {sample_catalog_package("alpha")};
  const std::string next_revision = sha256_hex(encode_profile_lock(game.folder(), next).value());

  bool reached_new = false;
  // Stops one operation later each round. Once n is greater than the number of operations in a
  // write, the plan is not reached, the write completes and the loop ends.
  for (uint64_t n = 1;; ++n) {
    {
      // Kept in a block of its own so that the plan is gone before the read and the clean-up
      // below, which have to run undisturbed.
      auto plan = FaultPlan::crash_at(n);
      auto written = write_profile_lock(game.folder(), next);
      if (!plan.reached()) {
        ASSERT_TRUE(written) << written.error().message;
        break;
      }
      // A stopped write has to report failure even where the new file is already in place.
      EXPECT_FALSE(written) << "stopped at " << plan.stopped_at();
    }
    const ModProfileRead now = read_profile_lock(game.folder()).value();
    // Reading must succeed after every stop, and the revision tells which of the two whole files
    // is there. A truncated or mixed file would fail one or the other.
    ASSERT_TRUE(now.revision == old_read.revision || now.revision == next_revision) << "stopped at operation " << n;
    reached_new = reached_new || now.revision == next_revision;
    // Put the old file back for the next stop point; a crash may leave only staging files.
    for (const std::string& name : staging_files(game.folder())) fs::remove(game.folder() / name);
    write_profile_lock(game.folder(), game.empty_profile()).value();
  }
  // Shows that at least one stop came after the new file was in place. Without this the test could
  // pass having tried only the stops before that point.
  EXPECT_TRUE(reached_new);
  EXPECT_EQ(read_profile_lock(game.folder()).value().revision, next_revision);
  EXPECT_TRUE(staging_files(game.folder()).empty());
}

TEST(ProfileLockFile, KeepsTheOldFileAndNoStagingFileWhenAWriteStepFails) {
  SampleGame game;
  write_profile_lock(game.folder(), game.empty_profile()).value();
  const std::string before = read_file(game.lock_file());
  ModProfile next = game.empty_profile();
  next.packages = {sample_catalog_package("alpha")};
  // The full new text, needed for the one failure that comes after the move, where the new file
  // stays.
  const std::string after = encode_profile_lock(game.folder(), next).value();

  std::vector<std::string> failed_steps;
  for (uint64_t n = 1;; ++n) {
    auto plan = FaultPlan::fail_at(n);
    auto written = write_profile_lock(game.folder(), next);
    if (!plan.reached()) {
      ASSERT_TRUE(written) << written.error().message;
      break;
    }
    const std::string step = plan.stopped_at();
    // After a failed step the program is still running, so the write has to remove its own staging
    // file. Only a crash may leave one behind.
    EXPECT_TRUE(staging_files(game.folder()).empty()) << step;
    if (step == "sync folder") {
      // The move itself is done; only flushing the folder's entry failed. A plan step must not rely
      // on a lock that a power cut may take back: the write fails, though the new file is in place.
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().message.find("Injected failure at sync folder"), std::string::npos);
      EXPECT_EQ(read_file(game.lock_file()), after);
      // Puts the old content back so that the next round starts from it. The plan is still in
      // scope here, so this relies on the injected failure being used up by one step.
      write_profile_lock(game.folder(), game.empty_profile()).value();
      continue;
    }
    ASSERT_FALSE(written) << step;
    EXPECT_NE(written.error().message.find("Injected failure at " + step), std::string::npos) << step;
    // Holds only the steps that left the old file in place; the folder flush is handled above and
    // is not counted.
    failed_steps.push_back(step);
    EXPECT_EQ(read_file(game.lock_file()), before) << step;
  }
  // Creating, writing, flushing and moving the staging file can each fail.
  EXPECT_GE(failed_steps.size(), 4u);
  // The last round met no failure, so its write went through and the new text is stored.
  EXPECT_EQ(read_file(game.lock_file()), after);
}

TEST(ProfileLockFile, ReadsNativePathsOntoTheCurrentHomeFolderWithoutRewritingTheFile) {
  SampleGame game;
  game.tree().make_dir("game/Kestrine/Mods");
  // Recorded while the native mods lived under the maker's folder.
  NativeArchive archive = testing::sample_native_archive("kestrine.example", "Example");
  for (std::string* path :
       {&archive.package_path, &archive.manifest_path, &archive.assembly_path, &archive.files[0].path, &archive.files[1].path}) {
    // Swaps only the leading folder name, which is eight characters long. The rest of each path,
    // such as "/Mods/Example", stays as it was.
    path->replace(0, std::string("Kestrine").size(), "Corvane");
  }
  ModProfile stored = game.empty_profile();
  stored.packages = {testing::sample_native_package(archive)};
  // Serialized and stored directly, so that the older paths reach the disk exactly as they are.
  const std::string bytes = serialize_mod_profile(stored, json::Layout::Pretty).value();
  game.tree().write("game/kestrine-profile.lock.json", bytes);

  const ModProfileRead read = read_profile_lock(game.folder()).value();
  const NativeArchive& rebased = *read.profile->packages[0].native;
  EXPECT_EQ(rebased.package_path, "Kestrine/Mods/Example");
  EXPECT_EQ(rebased.assembly_path, "Kestrine/Mods/Example/Example.dll");
  EXPECT_EQ(rebased.files[1].path, "Kestrine/Mods/Example/Example.dll");
  // The revision belongs to the bytes on disk, not to the profile handed back: encoding that one
  // would give other paths and so another hash.
  EXPECT_EQ(read.revision, sha256_hex(bytes));
  EXPECT_EQ(read_file(game.lock_file()), bytes);
}

TEST(ProfileLockFile, StartsFromAnEmptyProfile) {
  SampleGame game;
  const ModProfile profile = new_mod_profile(game.folder());
  EXPECT_EQ(profile.schema_version, 1u);
  EXPECT_EQ(profile.game_root, game.folder().string());
  EXPECT_TRUE(profile.packages.empty() && profile.requested_roots.empty() && profile.archives.empty());
  EXPECT_FALSE(profile.pending_plan || profile.rollback);
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8, so the
  // recorded root can be written as JSON.
  EXPECT_EQ(new_mod_profile(fs::path("/games/a\xFF")).game_root, "/games/a\xEF\xBF\xBD");
}

TEST(RelativeInstallPath, KeepsObservedPathsInsideTheGameFolder) {
  SampleGame game;
  game.tree().make_dir("game/BepInEx/plugins");
  game.tree().make_dir("outside");
  game.tree().make_dir("game-copy");
  // This link leads to a folder inside the game folder and is refused all the same: a linked
  // folder on the way is not followed, wherever it goes.
  fs::create_directory_symlink(game.folder() / "BepInEx", game.tree().path("game/Linked"));
  // As the last name of a path this link is accepted although it leads outside, because only the
  // folders before the last name are resolved.
  fs::create_symlink(game.tree().path("outside"), game.folder() / "BepInEx/plugins/last-link");
  const std::string base = game.folder().string();

  EXPECT_EQ(relative_install_path(game.folder(), base + "/BepInEx/plugins/A.dll").value(), "BepInEx/plugins/A.dll");
  // Dots and the trailing slash are gone from the answer, so different spellings of one path give
  // the same install path.
  EXPECT_EQ(relative_install_path(game.folder(), base + "/BepInEx/./plugins/../plugins/A.dll/").value(),
            "BepInEx/plugins/A.dll");
  // The last name is neither resolved nor required to exist.
  EXPECT_EQ(relative_install_path(game.folder(), base + "/BepInEx/plugins/last-link").value(),
            "BepInEx/plugins/last-link");
  EXPECT_EQ(message_of(relative_install_path(game.folder(), base + "/Linked/plugins/A.dll")),
            "Refusing to update through a linked path: " + base + "/Linked");
  EXPECT_EQ(message_of(relative_install_path(game.folder(), game.tree().path("outside/A.dll").string())),
            kObservedPathOutside);
  EXPECT_EQ(message_of(relative_install_path(game.folder(), base + "/kestrine-profile.lock.json")),
            "The archive contains a reserved update path: kestrine-profile.lock.json");
  // A path that ends in ".." names no entry of its own, so it is refused before it could stand for
  // the game folder.
  EXPECT_EQ(message_of(relative_install_path(game.folder(), base + "/BepInEx/..")), kIncomplete);
  // Observed paths have to be absolute; a relative one is not taken as being inside the game
  // folder.
  EXPECT_EQ(message_of(relative_install_path(game.folder(), "A.dll")), kIncomplete);
  // A folder beside the game folder whose name starts with the game folder's is outside it, and
  // the game folder itself is no install path.
  EXPECT_EQ(message_of(relative_install_path(game.folder(), base + "-copy/A.dll")), kObservedPathOutside);
  // Nothing remains once the game folder is taken off, which is why the message ends with an empty
  // path.
  EXPECT_EQ(message_of(relative_install_path(game.folder(), base)), "Invalid update path: ");

  // One resolver answers each path as a call of its own does, its folders resolved once.
  const std::vector<std::string> observed = {
      base + "/BepInEx/plugins/A.dll",   base + "/BepInEx/plugins/last-link", base + "/Linked/plugins/A.dll",
      base + "/BepInEx/plugins/B.dll",   game.tree().path("outside/A.dll").string(), base + "/BepInEx/..",
      base + "/Linked/plugins/B.dll",    base + "/kestrine-profile.lock.json",      base + "/BepInEx/./plugins/C.dll",
      base + "-copy/A.dll",              base,                                      base + "/A.dll",
  };
  // The list returns to the plugins folder and to the linked folder after their first use, so both
  // a remembered success and a remembered refusal must give the same answer as a fresh call.
  InstallPathResolver resolver(game.folder());
  for (const std::string& path : observed) {
    auto alone = relative_install_path(game.folder(), path);
    auto shared = resolver.relative(path);
    // Has to stop the test on a mismatch, as the lines below read the value or the error of both
    // results.
    ASSERT_EQ(alone.has_value(), shared.has_value()) << path;
    if (alone) {
      EXPECT_EQ(*shared, *alone) << path;
    } else {
      EXPECT_EQ(shared.error().message, alone.error().message) << path;
    }
  }

  auto keys = protected_path_keys(game.folder(), {{base + "/BepInEx/plugins/Mod", true}, {base + "/BepInEx\\X.DLL", false}});
  ASSERT_TRUE(keys) << keys.error().message;
  // Keys are relative, in lower case and with forward slashes, so "BepInEx\X.DLL" becomes
  // "bepinex/x.dll". The flag of each entry and the order of the list are kept.
  EXPECT_EQ(*keys, (std::vector<ProtectedKey>{{"bepinex/plugins/mod", true}, {"bepinex/x.dll", false}}));
  // One path that cannot be resolved fails the whole call, although the first one is fine. The
  // expected message relies on the machine having no /elsewhere folder.
  EXPECT_EQ(message_of(protected_path_keys(game.folder(), {{base + "/a", false}, {"/elsewhere/b", false}})),
            "Could not inspect /elsewhere: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrine::mod_profile
