/*
 * Fixes which bytes parse_server_config accepts as a server configuration, which values it takes
 * from them and which sentence it gives for the rest. Faults of form are reported before faults of
 * value, and values are checked in a set order, so a file with several faults gives one
 * predictable message. Accepted input keeps its exact bytes and their hash beside the parsed
 * values. The file tests then go through read_server_config, which adds checks of the folder and
 * the kind of file before the same parsing rules apply.
 */
#include "server/native_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/sha256.h"
#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::TempTree;

// One sentence serves all faults of form, including an empty file and nesting that is too deep, so
// the message alone does not tell which rule was broken.
const std::string kStrictObject =
    "dedicatedserver.cfg must be a JSON object with ASCII top-level property names, without comments, trailing "
    "commas, or duplicate properties (including case aliases).";
const std::string kTooLarge = "dedicatedserver.cfg exceeds the 64 KiB limit.";
const std::string kSaveMode = "dedicatedserver.cfg SaveMode must be Continue or New.";
// The limit counts characters, not bytes: 256 two-byte letters pass, 257 plain ones do not.
const std::string kServerName =
    "dedicatedserver.cfg ServerName must be a string of at most 256 characters without control characters.";
const std::string kLogFiles = "dedicatedserver.cfg LogFilesEnabled must be true or false.";
// The accepted range is 1 to 4294967295, so zero is refused as well as anything wider than 32
// bits.
const std::string kSaveSlot = "dedicatedserver.cfg SaveSlot must be a positive 32-bit integer.";
const std::string kMaxPlayers = "dedicatedserver.cfg MaxPlayers must be a positive 32-bit integer.";
// Expected from read_server_config only; empty bytes given to the parser are a fault of form
// instead.
const std::string kNoFile =
    "The server data folder has no dedicatedserver.cfg. Create the native server configuration before launching.";

// Counts copies, not bytes: 256 copies of é make 512 bytes in UTF-8. Zero copies give an empty
// string.
std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A cfg of exactly `size` bytes: an object padded with spaces.
std::string cfg_of_size(size_t size) {
  // The object takes 23 bytes, so size must be at least 23, or the unsigned subtraction wraps
  // round. For 65536 it adds 65513 spaces. Whitespace after the object is valid JSON, which leaves
  // the length as the only thing under test.
  std::string text = "{\"ServerName\":\"padded\"}";
  text.append(size - text.size(), ' ');
  return text;
}

// `depth` arrays and objects inside one another, the top-level object included.
std::string nested(size_t depth) { return "{\"x\":" + repeat("[", depth - 1) + repeat("]", depth - 1) + "}"; }

TEST(ServerConfigTest, AnEmptyObjectGivesTheDefaults) {
  auto config = parse_server_config("{}");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->server_name, "Sons of the Forest Server");
  EXPECT_EQ(config->save_mode, "Continue");
  EXPECT_EQ(config->save_slot, 1u);
  EXPECT_EQ(config->max_players, 8u);
  EXPECT_FALSE(config->log_files_enabled);
  EXPECT_EQ(config->text, "{}");
  // The hash is taken over the two bytes given, not over the defaults filled in.
  EXPECT_EQ(config->revision, sha256_hex("{}"));
}

TEST(ServerConfigTest, AcceptedFilesAndTheValuesTheyGive) {
  // These defaults repeat the parser's own, so a case names only the values its bytes change. If a
  // default changes in the parser, it must change here too.
  struct Expected {
    std::string server_name = "Sons of the Forest Server";
    std::string save_mode = "Continue";
    uint32_t save_slot = 1;
    uint32_t max_players = 8;
    bool log_files_enabled = false;
  };
  const struct {
    const char* label;
    // Built from literals, which end at the first zero byte. The Tag case therefore writes its
    // zero character as a six-character JSON escape, and it passes because the rule against
    // control characters covers ServerName, not unknown values.
    std::string bytes;
    Expected expected;
  } cases[] = {
      {"every value, any letter case of the names",
       "{\"servername\":\"Kestrine\",\"SAVEMODE\":\"Continue\",\"SaveSlot\":3,\"MAXPLAYERS\":16,"
       "\"logFilesEnabled\":true}",
       {"Kestrine", "Continue", 3, 16, true}},
      {"SaveMode in capitals", "{\"SaveMode\":\"NEW\"}", {.save_mode = "New"}},
      {"SaveMode in lower case", "{\"SaveMode\":\"continue\"}", {}},
      {"a byte-order mark, CRLF and surrounding whitespace", "\xEF\xBB\xBF \r\n{\"SaveSlot\": 2}\r\n\t ",
       {.save_slot = 2}},
      {"the largest SaveSlot", "{\"SaveSlot\":4294967295}", {.save_slot = 4294967295u}},
      {"any MaxPlayers the reader can hold", "{\"MaxPlayers\":12}", {.max_players = 12}},
      {"a non-ASCII server name", "{\"ServerName\":\"Élan \\u00e9t\\u00e9 \xE6\x97\xA5\"}",
       {.server_name = "Élan été 日"}},
      {"an empty server name", "{\"ServerName\":\"\"}", {.server_name = ""}},
      {"256 characters", "{\"ServerName\":\"" + repeat("é", 256) + "\"}", {.server_name = repeat("é", 256)}},
      {"unknown values of any type",
       "{\"GameSettings\":{\"a\":[1,2,{\"b\":null}]},\"IpAddress\":\"0.0.0.0\",\"x\":-1.5e3,\"y\":false,\"Tag\":"
       "\"\\u0000\"}",
       {}},
      {"repeated names inside nested objects", "{\"GameSettings\":{\"a\":1,\"a\":2,\"A\":3}}", {}},
      {"non-ASCII names inside nested objects", "{\"GameSettings\":{\"é\":1}}", {}},
      {"127 levels of nesting", nested(127), {}},
      {"exactly 64 KiB", cfg_of_size(65536), {.server_name = "padded"}},
  };
  // Two cases sit exactly on a limit: 65536 bytes, and 127 levels, which is the outer object with
  // 126 arrays in it. The table of refused files holds the next step up for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = parse_server_config(c.bytes);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->server_name, c.expected.server_name);
    // The mode comes out in one spelling whatever the file used: NEW gives New and continue gives
    // Continue.
    EXPECT_EQ(config->save_mode, c.expected.save_mode);
    EXPECT_EQ(config->save_slot, c.expected.save_slot);
    EXPECT_EQ(config->max_players, c.expected.max_players);
    EXPECT_EQ(config->log_files_enabled, c.expected.log_files_enabled);
    // The revision covers the exact bytes, a byte-order mark included.
    EXPECT_EQ(config->revision, sha256_hex(c.bytes));
    // The text keeps the byte-order mark and the padding that parsing skips, so hashing it again
    // gives the revision.
    EXPECT_EQ(config->text, c.bytes);
  }
}

// Numbers are judged by how they are written, not only by their value: 8.0 and 8e0 equal 8 but are
// refused, and so is -0. The two large slots are 2 to the power 32 and 2 to the power 64, each one
// past an integer width. Repeated top-level names are refused even when both carry the same value,
// as with MaxPlayers.
TEST(ServerConfigTest, RefusedFilesAndTheirSentences) {
  const struct {
    const char* label;
    // In the first UTF-8 case C3 announces a two-byte character but 28 cannot continue it; FF
    // cannot occur in UTF-8 at all. The bytes C2 85 are valid UTF-8 and so reach the check for
    // control characters.
    std::string bytes;
    std::string message;
  } cases[] = {
      {"one byte over 64 KiB", cfg_of_size(65537), kTooLarge},
      {"not UTF-8", "{\"ServerName\":\"\xC3\x28\"}", "dedicatedserver.cfg must contain valid UTF-8 JSON."},
      {"not UTF-8 in an unknown value", "{\"Other\":\"\xFF\"}", "dedicatedserver.cfg must contain valid UTF-8 JSON."},
      {"empty", "", kStrictObject},
      {"only a byte-order mark", "\xEF\xBB\xBF", kStrictObject},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", kStrictObject},
      {"a top-level array", "[]", kStrictObject},
      {"a top-level string", "\"{}\"", kStrictObject},
      {"case aliases", "{\"servername\":\"a\",\"ServerName\":\"b\"}", kStrictObject},
      {"MaxPlayers twice in different case", "{\"MaxPlayers\":8,\"maxPLAYERS\":8}", kStrictObject},
      {"an unknown name twice", "{\"Other\":1,\"OTHER\":2}", kStrictObject},
      {"a non-ASCII name", "{\"Sérvername\":\"a\"}", kStrictObject},
      {"a non-ASCII name written as an escape", "{\"\\u00e9\":1}", kStrictObject},
      {"trailing characters", "{} x", kStrictObject},
      {"a second object", "{}{}", kStrictObject},
      {"a comment", "{} // note", kStrictObject},
      {"a comment inside", "{/* note */}", kStrictObject},
      {"a trailing comma", "{\"SaveSlot\":1,}", kStrictObject},
      {"single quotes", "{'SaveSlot':1}", kStrictObject},
      {"a form feed as whitespace", "\f{}", kStrictObject},
      {"128 levels of nesting", nested(128), kStrictObject},
      {"SaveMode another word", "{\"SaveMode\":\"Later\"}", kSaveMode},
      {"SaveMode not a string", "{\"SaveMode\":1}", kSaveMode},
      {"SaveMode null", "{\"SaveMode\":null}", kSaveMode},
      {"257 characters", "{\"ServerName\":\"" + repeat("a", 257) + "\"}", kServerName},
      {"a tab in the server name", "{\"ServerName\":\"a\\tb\"}", kServerName},
      {"U+0085 in the server name", "{\"ServerName\":\"a\xC2\x85\"}", kServerName},
      {"DEL in the server name", "{\"ServerName\":\"\x7F\"}", kServerName},
      {"a server name that is a number", "{\"ServerName\":5}", kServerName},
      {"LogFilesEnabled as text", "{\"LogFilesEnabled\":\"true\"}", kLogFiles},
      {"LogFilesEnabled as a number", "{\"LogFilesEnabled\":1}", kLogFiles},
      {"MaxPlayers 8.0", "{\"MaxPlayers\":8.0}", kMaxPlayers},
      {"MaxPlayers 8e0", "{\"MaxPlayers\":8e0}", kMaxPlayers},
      {"MaxPlayers 0", "{\"MaxPlayers\":0}", kMaxPlayers},
      {"MaxPlayers -8", "{\"MaxPlayers\":-8}", kMaxPlayers},
      {"MaxPlayers as text", "{\"MaxPlayers\":\"8\"}", kMaxPlayers},
      {"SaveSlot one past 32 bits", "{\"SaveSlot\":4294967296}", kSaveSlot},
      {"SaveSlot past 64 bits", "{\"SaveSlot\":18446744073709551616}", kSaveSlot},
      {"SaveSlot -0", "{\"SaveSlot\":-0}", kSaveSlot},
      // The first wrong value in the order SaveMode, ServerName, LogFilesEnabled, SaveSlot, MaxPlayers.
      {"MaxPlayers and SaveMode wrong", "{\"MaxPlayers\":0,\"SaveMode\":\"x\"}", kSaveMode},
      {"LogFilesEnabled and ServerName wrong", "{\"LogFilesEnabled\":0,\"ServerName\":0}", kServerName},
      {"MaxPlayers and SaveSlot wrong", "{\"MaxPlayers\":0,\"SaveSlot\":0}", kSaveSlot},
      {"MaxPlayers and LogFilesEnabled wrong", "{\"MaxPlayers\":0,\"LogFilesEnabled\":0}", kLogFiles},
      // A form fault wins over a value fault.
      {"a bad value and a case alias", "{\"SaveMode\":\"x\",\"savemode\":\"New\"}", kStrictObject},
  };
  // Where two values are wrong, their order in the file does not matter: MaxPlayers stands first
  // in its cases, yet the other value is the one reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = parse_server_config(c.bytes);
    // Stops the whole test at the first file wrongly accepted, because there would be no error to
    // read on the next line.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.message);
  }
}

TEST(ServerConfigTest, TheSummaryIsWrittenWithItsKeysInOrder) {
  auto config = parse_server_config("{\"ServerName\":\"A \\\"B\\\"\",\"SaveMode\":\"new\",\"MaxPlayers\":32}");
  ASSERT_TRUE(config);
  // The summary leaves out the text and the revision. Quotes in the name are escaped again on
  // writing, and the mode appears in its normalized spelling.
  EXPECT_EQ(json::to_text(summarize(*config)),
            "{\"serverName\":\"A \\\"B\\\"\",\"saveMode\":\"New\",\"saveSlot\":1,\"maxPlayers\":32,"
            "\"logFilesEnabled\":false}");
}

class ServerConfigFileTest : public ::testing::Test {
 protected:
  // Must stay declared before data and cfg: members are initialized in declaration order, and data
  // calls make_dir on this tree.
  TempTree tree;
  fs::path data = tree.make_dir("data");
  // Only a path at this point; each test decides what, if anything, stands there.
  fs::path cfg = data / "dedicatedserver.cfg";
};

TEST_F(ServerConfigFileTest, ReadsTheFileInTheDataFolder) {
  // The mark and the CRLF ending show that the bytes on disk reach the parser and the hash
  // unchanged.
  const std::string bytes = "\xEF\xBB\xBF{\"ServerName\":\"On disk\",\"MaxPlayers\":16}\r\n";
  tree.write("data/dedicatedserver.cfg", bytes);
  auto config = read_server_config(data);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->server_name, "On disk");
  EXPECT_EQ(config->max_players, 16u);
  EXPECT_EQ(config->revision, sha256_hex(bytes));
  EXPECT_EQ(config->text, bytes);
}

TEST_F(ServerConfigFileTest, RefusedPlacesAndKindsOfFile) {
  // The target of both links holds a valid configuration, so the link itself is the only reason
  // left for refusing those cases.
  const fs::path elsewhere = tree.write("elsewhere/dedicatedserver.cfg", "{}");
  const fs::path linked_data = tree.path("linked-data");
  fs::create_directory_symlink(elsewhere.parent_path(), linked_data);

  const struct {
    const char* label;
    std::function<void()> arrange;
    // Passed to the reader in place of data, so that a linked or missing folder can be tested
    // without changing the fixture's own.
    fs::path folder;
    std::string message;
  } cases[] = {
      {"no file", [] {}, data, kNoFile},
      {"a folder of that name", [&] { fs::create_directory(cfg); }, data,
       "Refusing to replace a folder: " + cfg.string()},
      {"a link of that name", [&] { fs::create_symlink(elsewhere, cfg); }, data,
       "Refusing to update through a linked path: " + cfg.string()},
      {"a FIFO of that name", [&] { ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0); }, data,
       "dedicatedserver.cfg must be an ordinary file."},
      {"a data folder that is a link", [] {}, linked_data,
       "Refusing to update through a linked path: " + linked_data.string()},
      {"a missing data folder", [] {}, tree.path("missing"),
       "Could not inspect " + tree.path("missing").string() + ": No such file or directory (os error 2)"},
      {"one byte over 64 KiB", [&] { tree.write("data/dedicatedserver.cfg", cfg_of_size(65537)); }, data, kTooLarge},
      {"nonsense", [&] { tree.write("data/dedicatedserver.cfg", "ServerName=x"); }, data, kStrictObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears whatever the last case left, be it a file, a folder, a link or a FIFO. For a link it
    // removes the link and not its target, so the file elsewhere survives.
    fs::remove_all(cfg);
    // A failed ASSERT inside arrange leaves only the lambda; the failure is recorded and the loop
    // goes on.
    c.arrange();
    // The kind of file has to be settled before a plain open for reading, which on a FIFO waits
    // for a writer and would hang the test here.
    auto config = read_server_config(c.folder);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.message);
  }
  // A refused file is left as it was.
  EXPECT_EQ(testing::read_file(cfg), "ServerName=x");
}

}  // namespace
}  // namespace kestrine
