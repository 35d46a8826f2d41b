/*
 * Exercises the rules that decide which relative paths a native mod update may write, and the
 * reading of the Vortex file that claims paths for another manager. Most tests are tables: a path
 * goes in, the returned status is flattened to its message, and the exact text is compared, which
 * also shows which rule answered first. The Vortex tests share a fixture that writes metadata into
 * a temporary game folder, then either read the key set or ask whether a path is refused. Both
 * ends meet in a normalised match key, so spelling, separators and letter case do not decide
 * ownership.
 */
#include "game_facts/reserved_paths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Unlike the messages built below, this one carries no path, so the different spellings of the
// file name share one expected text.
constexpr const char* kVortexReserved = "Vortex deployment metadata cannot be replaced by a native mod update.";

// Success becomes the empty string, so one string comparison covers both outcomes and an
// unexpected failure prints its own message.
std::string error_of(const Status& status) { return status ? std::string() : status.error().message; }

// The expected text is an owned string because the helpers below build it at run time; the path
// stays a raw pointer, so odd bytes reach the checks unchanged.
struct PathCase {
  const char* path;
  std::string expected;  // empty: accepted
};

// The message echoes the path as the caller spelled it, not its match key: capitals and
// backslashes must survive.
std::string reserved(const char* path) { return std::string("The archive contains a reserved update path: ") + path; }
std::string invalid_update(const char* path) { return std::string("Invalid update path: ") + path; }
std::string invalid_native(const char* path) { return std::string("Invalid native mod path: ") + path; }

// The rows pin three properties. A lock name covers itself and anything beneath it, but not a
// longer name such as kestrine-profile.lock.jsonx. A folder prefix includes its final dash, so
// .corvane-update-x is refused while .corvane-updateAbcdef passes. And these names count only as
// the first segment, which is why the same names under Mods are accepted.
TEST(CheckReservedUpdatePath, AppliesTheTableToTheMatchKeyInOrder) {
  const PathCase cases[] = {
      {"kestrine-profile.lock.json", reserved("kestrine-profile.lock.json")},
      {"Kestrine-Profile.LOCK.json", reserved("Kestrine-Profile.LOCK.json")},
      {"kestrine-profile.lock.json/x", reserved("kestrine-profile.lock.json/x")},
      {"KESTRINE-PROFILE.LOCK.JSON\\x", reserved("KESTRINE-PROFILE.LOCK.JSON\\x")},
      {"mods/kestrine-profile.lock.json", ""},
      {"kestrine-profile.lock.jsonx", ""},
      {".kestrine-profile-Ab12Cd", reserved(".kestrine-profile-Ab12Cd")},
      {".Kestrine-Pack-3/manifest.json", reserved(".Kestrine-Pack-3/manifest.json")},
      {"Mods/.kestrine-pack-3", ""},
      {".corvane-native-update.lock", reserved(".corvane-native-update.lock")},
      {".Corvane-Native-Update.LOCK/x", reserved(".Corvane-Native-Update.LOCK/x")},
      {".corvane-native-update.lock.bak", ""},
      {".corvane-update-Ab12Cd/staging/x.dll", reserved(".corvane-update-Ab12Cd/staging/x.dll")},
      {".CORVANE-UPDATE-x", reserved(".CORVANE-UPDATE-x")},
      {".corvane-updateAbcdef/x", ""},
      {"Mods/.corvane-update-Ab12Cd", ""},
      {"vortex.deployment.json", kVortexReserved},
      {"Vortex.Deployment.JSON", kVortexReserved},
      {"Mods/vortex.deployment.json", ""},
      // The name rules come first: a Vortex file name that is no valid update path is only invalid.
      {"vortex.deployment.json.", invalid_update("vortex.deployment.json.")},
      {"../vortex.deployment.json", invalid_update("../vortex.deployment.json")},
      {"/Mods/a.dll", invalid_update("/Mods/a.dll")},
      {"", invalid_update("")},
      {"Mods/A.dll", ""},
  };
  for (const PathCase& c : cases) {
    // The path is streamed because an accepted row expects an empty string, which would not say
    // which row failed.
    EXPECT_EQ(error_of(check_reserved_update_path(c.path)), c.expected) << c.path;
  }
}

// Two message families tell the layers apart: the update path rules run first and keep their own
// wording, and only a path that passes them can get the native mod wording. A device name is
// compared as a whole stem with digits 1 to 9 or their superscript forms, so lpt9.dll is refused
// while com0.dll, COM10.dll, console.dll and nul-x.dll pass.
TEST(ValidateNativeModPath, RefusesWindowsDeviceNamesAndBadSegments) {
  const PathCase cases[] = {
      {"Kestrine/Mods/CON.txt", invalid_native("Kestrine/Mods/CON.txt")},
      {"Kestrine/Mods/com\u00B9", invalid_native("Kestrine/Mods/com\u00B9")},
      {"Kestrine/Mods/LPT\u00B3.dll", invalid_native("Kestrine/Mods/LPT\u00B3.dll")},
      {"Kestrine/Mods/lpt9.dll", invalid_native("Kestrine/Mods/lpt9.dll")},
      {"Kestrine\\Mods\\Aux", invalid_native("Kestrine\\Mods\\Aux")},
      // Trailing white space before the dot, ASCII or not, does not disguise a device name.
      {"Kestrine/Mods/nul .txt", invalid_native("Kestrine/Mods/nul .txt")},
      {"Kestrine/Mods/prn\u3000.txt", invalid_native("Kestrine/Mods/prn\u3000.txt")},
      {"Kestrine//Mods", invalid_native("Kestrine//Mods")},
      {"Kestrine/./Mods", invalid_native("Kestrine/./Mods")},
      {"Kestrine/Mods/a<b.dll", invalid_native("Kestrine/Mods/a<b.dll")},
      {"Kestrine/Mods/a|b.dll", invalid_native("Kestrine/Mods/a|b.dll")},
      {"Kestrine/Mods/a\"b.dll", invalid_native("Kestrine/Mods/a\"b.dll")},
      {"Kestrine/Mods/a?.dll", invalid_native("Kestrine/Mods/a?.dll")},
      {"Kestrine/Mods/*.dll", invalid_native("Kestrine/Mods/*.dll")},
      {"Kestrine/Mods/a\x01.dll", invalid_native("Kestrine/Mods/a\x01.dll")},
      {"Kestrine/Mods/a\x7f.dll", invalid_native("Kestrine/Mods/a\x7f.dll")},
      {"Kestrine/Mods/a\u0085.dll", invalid_native("Kestrine/Mods/a\u0085.dll")},
      {"Kestrine/Mods/com0.dll", ""},
      {"Kestrine/Mods/COM10.dll", ""},
      {"Kestrine/Mods/console.dll", ""},
      {"Kestrine/Mods/nul-x.dll", ""},
      {"Kestrine/Mods/a\u00A0b.dll", ""},
      // Earlier rules decide first.
      {"Kestrine/Mods/a:b.dll", invalid_update("Kestrine/Mods/a:b.dll")},
      {"Kestrine/Mods/a.", invalid_update("Kestrine/Mods/a.")},
      {"Kestrine/Mods/a ", invalid_update("Kestrine/Mods/a ")},
      {"kestrine-profile.lock.json", reserved("kestrine-profile.lock.json")},
      {"Kestrine/Mods/\xff.dll", "Native mod paths must be valid Unicode."},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(error_of(validate_native_mod_path(c.path)), c.expected) << c.path;
  }
}

// The whole name must match, so a trailing space or digit makes it a different folder.
TEST(BrandFolders, NamesIgnoreAsciiCaseOnly) {
  EXPECT_TRUE(is_brand_folder_name("Kestrine"));
  EXPECT_TRUE(is_brand_folder_name("kEsTrInE"));
  EXPECT_TRUE(is_brand_folder_name("CORVANE"));
  EXPECT_FALSE(is_brand_folder_name("Kestrine "));
  EXPECT_FALSE(is_brand_folder_name("Kestrine2"));
  // U+0130 lower-cases to "i" plus a combining dot under full folding; ASCII-only folding keeps it.
  EXPECT_FALSE(is_brand_folder_name("KEST\u0130RNE"));
  EXPECT_FALSE(is_brand_folder_name("Kestr\u0131ne"));
}

// A user content path has a brand folder as its first segment and Mods or UserData as the next,
// both without regard to case. Empty and "." segments are skipped between the two but not in
// front: "Kestrine//Mods/x.dll" counts, "./Kestrine/Mods" does not. This is looser than
// validate_native_mod_path, which refuses a doubled separator.
TEST(BrandFolders, UserContentPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"Kestrine/UserData/x.cfg", true}, {"corvane\\MODS", true},      {"KESTRINE/./mods/x.dll", true},
      {"Kestrine//Mods/x.dll", true},    {"BepInEx/Kestrine/Mods", false}, {"Kestrine", false},
      {"Kestrine/Plugins/x.dll", false}, {"./Kestrine/Mods", false},   {"/Kestrine/Mods", false},
      {"Kestrine2/Mods", false},         {"Kestrine/UserDataX", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_user_content_path(path), expected) << path;
}

// Only the first segment is replaced and the rest is kept as written, so Kestrine/Corvane/a
// becomes Corvane/Corvane/a when Corvane is the wanted name.
TEST(BrandFolders, CanonicalizeRespellsOnlyALeadingBrandFolder) {
  EXPECT_EQ(canonicalize_brand_folder("corvane/Mods/a", "Kestrine"), "Kestrine/Mods/a");
  EXPECT_EQ(canonicalize_brand_folder("KESTRINE", "Corvane"), "Corvane");
  // A separator with nothing after it is dropped, so both spellings of the bare folder give the
  // same result.
  EXPECT_EQ(canonicalize_brand_folder("Corvane/", "Kestrine"), "Kestrine");
  EXPECT_EQ(canonicalize_brand_folder("Kestrine2/a", "Corvane"), "Kestrine2/a");
  EXPECT_EQ(canonicalize_brand_folder("Mods/Corvane/a", "Kestrine"), "Mods/Corvane/a");
  EXPECT_EQ(canonicalize_brand_folder("Kestrine/Corvane/a", "Corvane"), "Corvane/Corvane/a");
}

// Both brand names turn into "kestrine" in a key, which lets a file listed under one name match a
// path given under the other. Lower-casing reaches beyond ASCII here (U+00C4 becomes U+00E4),
// unlike the matching of the brand name itself.
TEST(BrandFolders, BrandMatchKeyUnifiesSpellingSeparatorsAndCase) {
  EXPECT_EQ(brand_match_key("Corvane/Mods/a.dll"), "kestrine/mods/a.dll");
  EXPECT_EQ(brand_match_key("kestrine\\mods\\A.dll"), "kestrine/mods/a.dll");
  EXPECT_EQ(brand_match_key("Corvane/Mods/\u00C4.DLL"), "kestrine/mods/\u00E4.dll");
  // Deeper in the path the brand name is lower-cased but not unified, so it stays "corvane".
  EXPECT_EQ(brand_match_key("BepInEx/Corvane/a.dll"), "bepinex/corvane/a.dll");
}

class VortexMetadata : public ::testing::Test {
 protected:
  fs::path game() const { return tree_.path("game"); }
  // The table tests call this repeatedly and rely on each call replacing the earlier text.
  void write_metadata(std::string_view text) const { tree_.write("game/vortex.deployment.json", text); }

  // Must stay declared before game_, whose initialiser calls it; members are initialised in
  // declaration order.
  TempTree tree_;
  // Initialising this member is what creates the folder, so it is there even in a test that writes
  // no metadata.
  fs::path game_ = tree_.make_dir("game");
};

// No metadata file means that nothing is claimed, which is a success with an empty set and must
// not block an update.
TEST_F(VortexMetadata, MissingFileGivesNoKeys) {
  auto keys = read_vortex_deployment_keys(game());
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_TRUE(keys->empty());
  EXPECT_TRUE(refuse_vortex_managed_path(game(), "Mods/a.dll"));
}

// Well-formed JSON of an unexpected shape yields no keys instead of an error; only text that
// cannot be parsed fails. In the last row the first path parses to \Corvane\Mods\X.dll, loses its
// leading separator and becomes kestrine/mods/x.dll. The second loses a mixed run of three
// separators. "relpath" is ignored because member names are case-sensitive.
TEST_F(VortexMetadata, OnlyRelPathStringsOfFileObjectsCount) {
  const std::pair<const char*, VortexKeySet> cases[] = {
      {"{}", {}},
      {"[]", {}},
      {"\"text\"", {}},
      {R"({"files": 5})", {}},
      {R"({"files": {"relPath": "a.dll"}})", {}},
      {R"({"deployment": "hardlink", "files": [1, null, [], {}, {"relPath": 3}, {"relPath": "\\Corvane\\Mods\\X.dll"},
          {"relPath": "//\\Plugins/A.dll", "source": "mod-1"}, {"relpath": "lower.dll"}]})",
       {"kestrine/mods/x.dll", "plugins/a.dll"}},
  };
  for (const auto& [text, expected] : cases) {
    write_metadata(text);
    auto keys = read_vortex_deployment_keys(game());
    ASSERT_TRUE(keys) << text << ": " << keys.error().message;
    EXPECT_EQ(*keys, expected) << text;
  }
}

// Damaged metadata must not be taken for an empty list, or files that Vortex manages would look
// free to replace.
TEST_F(VortexMetadata, UnreadableOrInvalidContentFails) {
  // An object cut short, text after a complete value, and a trailing comma.
  const char* invalid_json[] = {"{", R"({"files": []} x)", "{\"files\": [1,]}"};
  for (const char* text : invalid_json) {
    write_metadata(text);
    auto keys = read_vortex_deployment_keys(game());
    ASSERT_FALSE(keys) << text;
    // The reason is taken from the same parser, so the test pins the prefix and the passing on of
    // the reason without fixing the parser's wording.
    EXPECT_EQ(keys.error().message, "Could not read Vortex deployment metadata: " + json::parse(text).error().message);
  }

  // The byte 0xFF never occurs in UTF-8, and the JSON around it is otherwise well formed. Asking
  // about an unrelated path shows that a failed read refuses any path that gets as far as the
  // lookup.
  write_metadata("{\"files\": [{\"relPath\": \"a\xff.dll\"}]}");
  EXPECT_EQ(error_of(refuse_vortex_managed_path(game(), "Mods/a.dll")),
            "Could not read Vortex deployment metadata: stream did not contain valid UTF-8");
}

// The system's text alone follows the sentence, not a second "Could not read {path}". Root reads
// any file, so the reading runs in a child that gives up root first.
TEST_F(VortexMetadata, AnUnreadableFileGivesTheSystemText) {
  write_metadata("{}");
  // With no permission bits even the owner is refused, so a run under an ordinary account needs no
  // change of user.
  fs::permissions(tree_.path("game/vortex.deployment.json"), fs::perms::none);
  // The other user must reach the file: open the test's own folders to it, and skip where a
  // folder above them is closed.
  for (fs::path folder = game();; folder = folder.parent_path()) {
    // Each folder visited is game() or one of its ancestors, so length alone tells whether it lies
    // inside the tree. With a root of /tmp/t, the lengths 11 and 6 of /tmp/t/game and /tmp/t
    // qualify, and the 4 of /tmp does not.
    if (folder.string().size() >= tree_.root().string().size()) {
      // Execute permission on a folder is the right to pass through it; adding it leaves the other
      // bits as they were.
      fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    } else if ((fs::status(folder).permissions() & fs::perms::others_exec) == fs::perms::none) {
      GTEST_SKIP() << folder << " is closed to other users";
    }
    // The parent of the root folder is the root itself, so without this exit the loop would never
    // end.
    if (folder == folder.root_path()) break;
  }
  // The child works on its own copy of memory, so its result has to travel back through a pipe.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit: returning would run the remaining tests a second time and
  // the fixture's destructors on folders the parent still uses.
  if (child == 0) {
    ::close(pipe_ends[0]);
    // The group changes first, because giving up the root user also gives up the right to change
    // groups. Exit codes 3 and 4 tell a failed change from a short write.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto keys = read_vortex_deployment_keys(game());
    const std::string message = keys ? std::string("(read)") : keys.error().message;
    ::_exit(::write(pipe_ends[1], message.data(), message.size()) == static_cast<ssize_t>(message.size()) ? 0 : 4);
  }
  ::close(pipe_ends[1]);
  std::string message;
  char buffer[512];
  // The read returns 0 only once no write end is open, which is why the parent closes its own copy
  // first. Draining the pipe before waitpid also keeps a child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked before the text, so a child that died or could not change user is not mistaken for a
  // wrong message.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(message, "Could not read Vortex deployment metadata: Permission denied (os error 13)");
}

// The brackets balance, so depth is the only thing wrong with this text. Only the start of the
// reason is compared, leaving the rest of the parser's text open.
TEST_F(VortexMetadata, NestingIsBounded) {
  write_metadata(std::string(200, '[') + std::string(200, ']'));
  auto keys = read_vortex_deployment_keys(game());
  ASSERT_FALSE(keys);
  EXPECT_THAT(keys.error().message, ::testing::StartsWith("Could not read Vortex deployment metadata: recursion limit"));
}

TEST_F(VortexMetadata, AFileLargerThanTheCapIsRefusedUnread) {
  const fs::path file = tree_.write("game/vortex.deployment.json", "{}");
  // One byte over the limit of 67108864. The added bytes read as zeros, so a size message rather
  // than a parse error shows that the size was checked first.
  fs::resize_file(file, kVortexMetadataByteLimit + 1);  // sparse: costs no disk
  EXPECT_EQ(error_of(refuse_vortex_managed_path(game(), "Mods/a.dll")),
            "Could not read Vortex deployment metadata: " + file.string() + " exceeds the 67108864-byte limit.");
}

// The target is valid metadata that lists nothing, so following the link would succeed; the
// refusal can only come from the link itself.
TEST_F(VortexMetadata, ALinkedMetadataFileIsRefused) {
  tree_.write("elsewhere.json", R"({"files": []})");
  fs::create_symlink(tree_.path("elsewhere.json"), game() / "vortex.deployment.json");
  EXPECT_EQ(error_of(refuse_vortex_managed_path(game(), "Mods/a.dll")),
            "Refusing to update through a linked path: " + (game() / "vortex.deployment.json").string());
}

// Listed paths and queried paths meet in the match key, while the message repeats the query's own
// spelling. Matching is exact: neither the folder that holds a managed file nor a name that merely
// begins with a managed one is refused.
TEST_F(VortexMetadata, ListedPathsAreManagedWhateverTheirSpelling) {
  write_metadata(R"({"files": [{"relPath": "\\Corvane\\Mods\\X.dll"}, {"relPath": "BepInEx/core/Loader.dll"}]})");
  const std::pair<const char*, bool> cases[] = {
      {"Kestrine/mods/x.DLL", true}, {"Corvane\\Mods\\X.dll", true}, {"bepinex/CORE/loader.dll", true},
      {"Kestrine/mods/y.dll", false}, {"Kestrine/Mods", false},      {"BepInEx/core/Loader.dll.bak", false},
  };
  for (const auto& [path, managed] : cases) {
    const std::string expected =
        managed ? std::string(path) +
                      " is managed by Vortex. Its current contents were not changed; resolve its ownership in Vortex "
                      "before retrying."
                : "";
    EXPECT_EQ(error_of(refuse_vortex_managed_path(game(), path)), expected) << path;
  }
}

// The content would fail to parse, so getting the reserved texts proves that the name rules run
// before the file is opened.
TEST_F(VortexMetadata, ItsOwnFileIsRefusedBeforeItIsRead) {
  write_metadata("not json");
  EXPECT_EQ(error_of(refuse_vortex_managed_path(game(), "VORTEX.deployment.json")), kVortexReserved);
  EXPECT_EQ(error_of(refuse_vortex_managed_path(game(), "kestrine-profile.lock.json")),
            reserved("kestrine-profile.lock.json"));
}

TEST(PlanningPredicates, WorkOnTheMatchKey) {
  // In these rows user_settings follows from a settings component, or else from an .ini or .cfg
  // extension in either letter case. Folder names match as whole segments, so BepInEx/configs sets
  // none of the three.
  struct Case {
    const char* path;
    bool bepinex_config;
    bool settings_component;
    bool user_settings;
  };
  const Case cases[] = {
      {"BepInEx/config/foo.cfg", true, true, true},
      {"BEPINEX\\Config\\sub\\x.json", true, true, true},
      {"BepInEx/configs/x.json", false, false, false},
      {"Kestrine/Mods/Foo/UserData/state.json", false, true, true},
      {"Kestrine/Mods/Foo/settings.INI", false, false, true},
      {"Kestrine/Mods/Foo/Foo.Cfg", false, false, true},
      {"Kestrine/Mods/Foo/.cfg", false, false, false},  // a dot file has no extension
      {"Kestrine/Mods/Foo/cfg", false, false, false},
      {"Kestrine/Mods/Foo/Foo.dll", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_bepinex_config_path(c.path), c.bepinex_config);
    EXPECT_EQ(has_settings_component(c.path), c.settings_component);
    EXPECT_EQ(is_user_settings_path(c.path), c.user_settings);
  }
}

}  // namespace
}  // namespace kestrine
