/*
 * Checks the layers beneath saving launch settings: the text rule for data folder paths, the
 * written form of the record, reading it back, creating the settings folder and taking a lock
 * file. Reading goes from the kind of the file to its size, its JSON, its match with the
 * installation and last the data folder rule, and the refusal cases stop at each of these. The
 * tests also check that a refusal leaves the disk as it was and that links are not followed.
 */
#include "server/launch_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::TempTree;

// The id is used twice, as the name of the settings file and as a field in the record. The reader
// refuses a file in which the two differ.
const std::string kId(64, 'a');
const std::string kExecutable = "/srv/sotf/SonsOfTheForestDS.exe";
const std::string kRule = "Select an ordinary absolute path to an existing server data folder.";
const std::string kMismatch =
    "Server launch settings do not match this installation or use an unsupported schema. The saved file was "
    "preserved.";

// Builds the message that the reader wraps round a parser's error, so the cases below state only
// the parser's part.
std::string invalid(std::string_view detail) {
  return "Server launch settings are invalid or unsupported: " + std::string(detail) +
         ". The saved file was preserved.";
}

// The length limit counts the whole text: "/" with 32766 letters makes 32767 and passes, one
// letter more makes 32768 and fails. A backslash may be part of a name, yet ".." between
// backslashes is refused as well as between slashes. Doubled and trailing slashes pass here.
TEST(DataFolderRuleTest, ThisPlatformsForm) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"/srv/sotf-data", true},
      {"/", true},
      {"/srv/data/", true},
      {"/srv//data", true},
      {"/srv/Server Data ü", true},
      {"/srv/a\\b", true},  // '\' is an ordinary character in a name here
      {"/srv/.hidden", true},
      {"/srv/data..", true},
      {"/" + std::string(32766, 'a'), true},
      {"/" + std::string(32767, 'a'), false},
      {"", false},
      {"srv/data", false},
      {"./data", false},
      {"C:\\Servers\\Data", false},
      {"\\\\server\\share", false},
      {"/srv/../data", false},
      {"/srv/./data", false},
      {"/srv/data/..", false},
      {"/srv\\..\\data", false},
      {"/srv/da\tta", false},
      {"/srv/data\n", false},
      {"/srv/da\xC2\x85ta", false},  // U+0085
      {"/srv/\x7F", false},
      {"/srv/\xFF", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    // The longest cases have over 32000 characters, so the trace is cut to keep a failure message
    // readable.
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) : c.text);
    auto checked = validate_data_folder_text(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().message, kRule);
    }
  }
}

// The Windows rule works on text alone, so it can be tested on this platform too. "C:\" with 32764
// letters makes 32767 characters and passes, one more fails. "C:" with 32765 letters is also 32767
// long, so it is refused only for the missing separator. A network path needs both a server and a
// share name.
TEST(DataFolderRuleTest, TheWindowsForm) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"C:\\Servers\\Data", true},
      {"c:/Servers/Data", true},
      {"C:\\", true},
      {"\\\\server\\share", true},
      {"\\\\server\\share\\Data", true},
      {"C:" + std::string(32765, 'a'), false},  // no separator after the colon
      {"C:\\" + std::string(32764, 'a'), true},
      {"C:\\" + std::string(32765, 'a'), false},
      {"C:", false},
      {"C:Data", false},
      {"1:\\Data", false},
      {"\\Data", false},
      {"/srv/data", false},
      {"\\\\server", false},
      {"\\\\server\\", false},
      {"\\\\\\share", false},
      {"\\\\?\\C:\\Data", false},
      {"\\\\.\\C:\\Data", false},
      {"C:\\Servers\\..\\Data", false},
      {"C:\\Servers/./Data", false},
      {"C:\\Ser\tvers", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) : c.text);
    auto checked = validate_windows_data_folder_text(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // Every refusal gives the same message, whichever part of the rule was broken.
      EXPECT_EQ(checked.error().message, kRule);
    }
  }
}

// Quotes and backslashes must be escaped for JSON, while letters such as "ä" are written as they
// are.
TEST(LaunchSettingsFormatTest, IsWrittenIndentedWithoutAFinalLineBreak) {
  EXPECT_EQ(encode_launch_settings(Settings{1, kId, "/srv/a\\b \"q\"/SonsOfTheForestDS.exe", "/srv/dätä"}),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"installationId\": \"" + kId + "\",\n"
            "  \"executable\": \"/srv/a\\\\b \\\"q\\\"/SonsOfTheForestDS.exe\",\n"
            "  \"dataDirectory\": \"/srv/dätä\"\n"
            "}");
}

// The fixture only works out where the settings folder would be. It does not create it, so a test
// can start from a missing folder. `folder` is computed from `tree` and must be declared after it.
class LaunchSettingsReadTest : public ::testing::Test {
 protected:
  fs::path file() const { return folder / (kId + ".json"); }
  // The relative path here has to lead to the same place as file(), which builds it from `folder`;
  // change the two together.
  void write(const std::string& bytes) const { tree.write("home/.config/server-launch/" + kId + ".json", bytes); }
  std::string settings_text(std::string_view data_directory) const {
    return encode_launch_settings(Settings{1, kId, kExecutable, std::string(data_directory)});
  }

  TempTree tree;
  fs::path folder = tree.path("home/.config/server-launch");
};

TEST_F(LaunchSettingsReadTest, NoFolderOrNoFileIsNoSettings) {
  // Missing settings are a normal state: the read succeeds with an empty optional. A failure means
  // that something is there but cannot be used.
  auto read = read_server_launch_settings(folder, kId, kExecutable);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(*read);
  fs::create_directories(folder);
  read = read_server_launch_settings(folder, kId, kExecutable);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(*read);
}

TEST_F(LaunchSettingsReadTest, ReadsTheRecordInEitherFormWithTheRevisionOfItsBytes) {
  const std::string object = settings_text("/srv/data");
  // The array form gives the values by position, in the order in which the object form writes its
  // keys.
  const std::string array = "[1,\"" + kId + "\",\"" + kExecutable + "\",\"/srv/data\"]";
  for (const std::string& bytes : {object, array}) {
    write(bytes);
    auto read = read_server_launch_settings(folder, kId, kExecutable);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->settings, (Settings{1, kId, kExecutable, "/srv/data"}));
    // The revision is the hash of the bytes as stored, not of the parsed record, so these two
    // files hold equal settings but have different revisions.
    EXPECT_EQ((*read)->revision, sha256_hex(bytes));
  }
}

TEST_F(LaunchSettingsReadTest, RefusedFilesStayAsTheyWere) {
  const std::string good = settings_text("/srv/data");
  // JSON allows spaces after the value, so the padded text stays valid and its size is all that
  // can decide. The limit is inclusive: 65536 bytes pass, 65537 do not.
  std::string exactly_64k = good;
  exactly_64k.append(65536 - good.size(), ' ');
  const struct {
    const char* label;
    std::string bytes;
    std::optional<std::string> message;  // none: accepted
  } cases[] = {
      {"exactly 64 KiB", exactly_64k, std::nullopt},
      {"one byte more", exactly_64k + " ", "Server launch settings exceed 64 KiB. The saved file was preserved."},
      {"a fifth key", good.substr(0, good.size() - 2) + ",\n  \"extra\": 1\n}",
       invalid("unknown field `extra`, expected one of `schemaVersion`, `installationId`, `executable`, "
               "`dataDirectory` at line 6 column 9")},
      {"a key twice", "{\"schemaVersion\":1,\"schemaVersion\":1}",
       invalid("duplicate field `schemaVersion` at line 1 column 34")},
      {"no dataDirectory", "{\"schemaVersion\":1,\"installationId\":\"" + kId + "\",\"executable\":\"x\"}",
       invalid("missing field `dataDirectory` at line 1 column 120")},
      {"schemaVersion as text", "{\"schemaVersion\":\"1\"}",
       invalid("invalid type: string \"1\", expected u32 at line 1 column 20")},
      {"three values in the array form", "[1,\"" + kId + "\",\"x\"]",
       invalid("invalid length 3, expected struct Settings with 4 elements at line 1 column 74")},
      {"nonsense", "data=/srv/data", invalid("expected value at line 1 column 1")},
      {"trailing characters", good + "x", invalid("trailing characters at line 6 column 2")},
      {"schema version 2", encode_launch_settings(Settings{2, kId, kExecutable, "/srv/data"}), kMismatch},
      {"another installation", encode_launch_settings(Settings{1, std::string(64, 'b'), kExecutable, "/srv/data"}),
       kMismatch},
      {"the executable in other letter case",
       encode_launch_settings(Settings{1, kId, "/srv/sotf/sonsoftheforestds.exe", "/srv/data"}), kMismatch},
      {"a data folder with ..", settings_text("/srv/../data"), kRule},
      {"a data folder with .", settings_text("/srv/./data"), kRule},
      {"a relative data folder", settings_text("srv/data"), kRule},
      {"a drive letter and nothing after it", settings_text("C:"), kRule},
      {"an empty data folder", settings_text(""), kRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write(c.bytes);
    auto read = read_server_launch_settings(folder, kId, kExecutable);
    if (!c.message) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_TRUE(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, *c.message);
    }
    // Checked for accepted files too: a read must not repair, rewrite or remove what it finds.
    EXPECT_EQ(testing::read_file(file()), c.bytes);
  }
}

TEST_F(LaunchSettingsReadTest, ASettingsFileThatIsNotAFileIsRefusedWithoutBeingOpened) {
  fs::create_directories(folder);
  // Opening a FIFO for reading blocks until a writer appears, so a reader that opened the file
  // before checking its kind would hang here.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto read = read_server_launch_settings(folder, kId, kExecutable);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Expected an ordinary file at " + file().string());

  fs::remove(file());
  fs::create_directory(file());
  read = read_server_launch_settings(folder, kId, kExecutable);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Refusing to replace a folder: " + file().string());

  fs::remove(file());
  // The link leads to settings that would be accepted in an ordinary file, so the refusal can only
  // come from the link.
  fs::create_symlink(tree.write("elsewhere.json", settings_text("/srv/data")), file());
  read = read_server_launch_settings(folder, kId, kExecutable);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Refusing to update through a linked path: " + file().string());
}

TEST_F(LaunchSettingsReadTest, ALinkedSettingsFolderIsRefused) {
  // A valid record lies behind the linked folder. Checking the file alone would accept it, so the
  // folder has to be checked as well.
  tree.write("real/" + kId + ".json", settings_text("/srv/data"));
  // Only the parent is created, because the link itself must take the place of the settings
  // folder.
  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(tree.path("real"), folder);
  auto read = read_server_launch_settings(folder, kId, kExecutable);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Refusing to update through a linked path: " + folder.string());
}

TEST(LaunchFolderTest, IsTheRoamingFolderJoinedWithServerLaunch) {
  // The tree has to exist before the folder is asked for, since the expected answer lies inside
  // it.
  TempTree tree;
  auto folder = server_launch_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, tree.path("home/.config/com.tolvern.corvane.modmanager/server-launch"));
}

TEST(LaunchFolderTest, IsCreatedWithItsParentsButNeverThroughALink) {
  TempTree tree;
  const fs::path folder = tree.path("roaming/app/server-launch");
  ASSERT_TRUE(ensure_server_launch_folder(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  // A second call finds the folder in place and must succeed, so callers need not check for it
  // first.
  ASSERT_TRUE(ensure_server_launch_folder(folder));

  fs::create_directory_symlink(tree.make_dir("elsewhere"), tree.path("linked"));
  auto made = ensure_server_launch_folder(tree.path("linked/app/server-launch"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Refusing to update through a linked path: " + tree.path("linked").string());
  // The link has to be noticed before the first folder is made. Otherwise "app" would appear in
  // the link's target even though the call fails.
  EXPECT_FALSE(fs::exists(tree.path("elsewhere/app")));

  // An ordinary file in the place of a parent folder gives the system's "Not a directory" error,
  // and the call passes it on.
  tree.write("file", "");
  made = ensure_server_launch_folder(tree.path("file/server-launch"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Could not inspect the server profile folder: Not a directory (os error 20)");
}

// Unlike the settings fixture above, this one creates the folder, because open_server_lock_file
// expects it to exist. Each member is computed from the one before, so their order matters.
class ServerLockFileTest : public ::testing::Test {
 protected:
  TempTree tree;
  fs::path folder = tree.make_dir("server-launch");
  fs::path lock_path = folder / ".launch.lock";
};

TEST_F(ServerLockFileTest, IsHeldOnceAtATimeAndNeverRemoved) {
  // An optional lets the test give up the lock halfway with reset(). The inner block also ends the
  // life of the result the lock was moved out of, so `first` is the only holder left.
  std::optional<platform::LockFile> first;
  {
    auto locked = open_server_lock_file(folder, ".launch.lock");
    ASSERT_TRUE(locked) << locked.error().message;
    first.emplace(std::move(*locked));
  }
  auto second = open_server_lock_file(folder, ".launch.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Could not lock " + lock_path.string() +
                                        ". Another Manager operation may be using it: Resource temporarily "
                                        "unavailable (os error 11)");
  // Releasing the lock leaves the empty file behind. The file's presence therefore says nothing
  // about whether the lock is held; only an attempt to take it does, as the third call shows.
  first.reset();
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_EQ(fs::file_size(lock_path), 0u);
  auto third = open_server_lock_file(folder, ".launch.lock");
  EXPECT_TRUE(third) << third.error().message;
}

TEST_F(ServerLockFileTest, AnythingButAnOrdinaryFileIsRefusedBeforeItIsOpened) {
  const fs::path target = tree.path("target.lock");
  // Each `arrange` puts something other than an ordinary file at lock_path. It is stored as a
  // function so that it runs inside the loop, after the previous case has been cleared away.
  const struct {
    const char* label;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(lock_path); }, "Refusing to replace a folder: " + lock_path.string()},
      {"a link", [&] { fs::create_symlink(target, lock_path); },
       "Refusing to update through a linked path: " + lock_path.string()},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0); },
       "The server profile lock is not an ordinary file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Does nothing in the first round, when the path is still free. For a link it removes the link
    // and not its target.
    fs::remove_all(lock_path);
    c.arrange();
    auto locked = open_server_lock_file(folder, ".launch.lock");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, c.message);
  }
  // The link pointed to a file that does not exist. Had the lock been opened for creation through
  // the link, that file would now be there.
  EXPECT_FALSE(fs::exists(target));

  // Taking a lock does not create its folder; a caller has to do that beforehand, for example with
  // ensure_server_launch_folder.
  auto missing = open_server_lock_file(tree.path("missing"), ".kestrine-server.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Could not inspect " + tree.path("missing").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrine
