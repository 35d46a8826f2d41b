/*
 * Checks how the game settings in dedicatedserver.cfg are read, changed and saved. Most tests work
 * in memory: a parsed config and a change record go in, and a settings view, a new text, "nothing
 * to write" or a refusal comes out. The last test takes the same path through files on disk, where
 * a write must present the revisions of the launch settings and the config that the caller last
 * read.
 */
#include "server/game_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "base/sha256.h"
#include "fixtures/dedicated_server.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using kestrine::testing::DedicatedServer;

// A parse error is recorded as a failure but the caller goes on with an empty config, because the
// fatal ASSERT macros cannot be used in a function that returns a value.
ServerConfig game_config_of(std::string_view text) {
  auto config = parse_server_config(text);
  EXPECT_TRUE(config) << config.error().message;
  return config ? *config : ServerConfig{};
}

// Builds the change from JSON, the form the cases are written in. As above, a bad text marks the
// test failed and yields an empty change.
GameSettingsChange change_of(std::string_view json_text) {
  auto change = json::from_text<GameSettingsChange>(json_text);
  EXPECT_TRUE(change) << change.error().message;
  return change ? *change : GameSettingsChange{};
}

TEST(GameSettingsTest, ReadAnswersTheFileAsItStands) {
  // The input mixes wrong types, a null, a key in the wrong letter case and unknown keys. Reading
  // has to report all of this and not reject the file.
  const ServerConfig config = game_config_of(
      "{\"SaveInterval\":\"600\",\"LanOnly\":true,\"GameMode\":null,\n"
      " \"GameSettings\": {\"structure.damage\": 1, \"Structure.Damage\": false, \"Extra\": {\"a\": [1]}},\n"
      " \"CustomGameModeSettings\": {\"GameSetting.Vail.EnemyHealth\": \"High\", \"Zeta\": 2}}");
  auto read = read_game_settings(config);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->config_revision, config.revision);
  // The file holds the interval as text, and it comes back as text: no conversion to the number
  // 600.
  EXPECT_EQ(read->save_interval, json::Value("600"));
  EXPECT_EQ(read->lan_only, json::Value(true));
  EXPECT_TRUE(read->game_mode.is_null());
  EXPECT_TRUE(read->idle_day_cycle_speed.is_null());
  ASSERT_EQ(read->game_settings.size(), 2u);
  // Listed settings match by exact key, so this takes false from "Structure.Damage" and not 1 from
  // "structure.damage". An on/off setting has an empty choices list.
  EXPECT_EQ(json::to_text(read->game_settings[1]), "{\"key\":\"Structure.Damage\",\"choices\":[],\"value\":false}");
  // A setting the server reads but the file lacks is still listed, with null as its value. That is
  // why 27 custom settings come back although the file sets just one of them.
  EXPECT_TRUE(read->game_settings[0].value.is_null());
  ASSERT_EQ(read->custom_settings.size(), 27u);
  EXPECT_EQ(json::to_text(read->custom_settings[1]),
            "{\"key\":\"GameSetting.Vail.EnemyHealth\",\"choices\":[\"Low\",\"Normal\",\"High\"],\"value\":\"High\"}");
  // Unread keys carry the name of their object and keep the order of the file. A key that differs
  // only in letter case counts as unread.
  EXPECT_EQ(read->ignored_keys, (std::vector<std::string>{"GameSettings: structure.damage", "GameSettings: Extra",
                                                          "CustomGameModeSettings: Zeta"}));

  // A duplicate key and a value of the wrong type share one message. A null object is accepted, as
  // the last check of this test shows.
  const std::string refused = "dedicatedserver.cfg GameSettings must be a JSON object without duplicate keys.";
  EXPECT_EQ(read_game_settings(game_config_of("{\"GameSettings\":{\"a\":1,\"a\":2}}")).error().message, refused);
  EXPECT_EQ(read_game_settings(game_config_of("{\"GameSettings\":[]}")).error().message, refused);
  EXPECT_TRUE(read_game_settings(game_config_of("{\"GameSettings\":null}")));
}

TEST(GameSettingsTest, ChangesAreCheckedThenWrittenInPlace) {
  // Two of these numbers have more digits than a double can hold. A rewrite of the GameSettings
  // object has to carry them through digit for digit.
  const std::string indented =
      "{\n  \"SaveInterval\": 600,\n  \"GameSettings\": {\n    \"Structure.Damage\": false,\n"
      "    \"Other\": { \"big\" : 123456789012345678901234567890, \"fine\": 0.12345678901234567890123,"
      " \"plain\": 1.50 }\n  }\n}\n";
  // Each case runs one change on one config text. Absent top-level keys are added in a fixed
  // order, whatever the order of the change: in "bounds held" idleDayCycleSpeed comes last in the
  // change but second in the result, where its 1 is written as 1.0. Equality goes by the written
  // form too: 600 over 600 changes nothing, while 600 over 600.0 rewrites the value.
  const struct {
    const char* label;
    std::string before;
    std::string change;
    std::optional<std::string> after;  // none: unchanged
    // When set, the change must fail with exactly this message, and the loop does not look at
    // `after`.
    std::optional<std::string> refusal;
  } cases[] = {
      {"an empty change", indented, "{}", std::nullopt, std::nullopt},
      {"the value the file holds", indented, "{\"saveInterval\":600}", std::nullopt, std::nullopt},
      {"the same value written otherwise", "{\"SaveInterval\":600.0}", "{\"saveInterval\":600}",
       "{\"SaveInterval\":600}", std::nullopt},
      {"bounds held", "{}",
       "{\"saveInterval\":60,\"idleTargetFramerate\":1,\"activeTargetFramerate\":10,\"idleDayCycleSpeed\":1}",
       "{\"SaveInterval\":60,\"IdleDayCycleSpeed\":1.0,\"IdleTargetFramerate\":1,\"ActiveTargetFramerate\":10}",
       std::nullopt},
      {"upper bounds and zero speed", "{}", "{\"saveInterval\":86400,\"idleDayCycleSpeed\":0,\"lanOnly\":false}",
       "{\"SaveInterval\":86400,\"IdleDayCycleSpeed\":0.0,\"LanOnly\":false}", std::nullopt},
      {"autosave too short", "{}", "{\"saveInterval\":59}", std::nullopt,
       "Choose an autosave interval from 1 minute to 24 hours."},
      {"autosave too long", "{}", "{\"saveInterval\":86401}", std::nullopt,
       "Choose an autosave interval from 1 minute to 24 hours."},
      {"active frame rate 9", "{}", "{\"activeTargetFramerate\":9}", std::nullopt,
       "Active frame rate must be from 10 to 240."},
      {"idle frame rate 0", "{}", "{\"idleTargetFramerate\":0}", std::nullopt, "Idle frame rate must be from 1 to 240."},
      {"speed 1.5", "{}", "{\"idleDayCycleSpeed\":1.5}", std::nullopt, "Idle day cycle speed must be from 0 to 1."},
      {"a game mode in lower case", "{}", "{\"gameMode\":\"custom\"}", std::nullopt,
       "Choose one of the listed game modes."},
      {"a listed value in another case", "{}", "{\"customSettings\":{\"GameSetting.Vail.EnemyHealth\":\"normal\"}}",
       std::nullopt, "Choose one of the listed values for GameSetting.Vail.EnemyHealth."},
      {"an on/off setting given text", "{}", "{\"gameSettings\":{\"Structure.Damage\":\"true\"}}", std::nullopt,
       "Choose one of the listed values for Structure.Damage."},
      {"the first bad key in byte order", "{}",
       "{\"customSettings\":{\"Unknown\":1,\"GameSetting.Vail.EnemyHealth\":\"x\"}}", std::nullopt,
       "Choose one of the listed values for GameSetting.Vail.EnemyHealth."},
      {"a key the server does not read", "{}", "{\"gameSettings\":{\"Extra\":true}}", std::nullopt,
       "Extra is not a setting the dedicated server reads."},
      {"a setting added to an absent object", "{\"A\":1}",
       "{\"gameSettings\":{\"Structure.Damage\":true,\"Gameplay.TreeRegrowth\":false}}",
       "{\"A\":1,\"GameSettings\":{\"Gameplay.TreeRegrowth\": false, \"Structure.Damage\": true}}", std::nullopt},
      {"the object re-written one level deeper, numbers kept exactly", indented,
       "{\"gameSettings\":{\"Structure.Damage\":true}}",
       "{\n  \"SaveInterval\": 600,\n  \"GameSettings\": {\n    \"Structure.Damage\": true,\n"
       "    \"Other\": {\"big\":123456789012345678901234567890,\"fine\":0.12345678901234567890123,\"plain\":1.5}\n"
       "  }\n}\n",
       std::nullopt},
      {"CRLF line ends and an unindented object", "{\"GameSettings\":\r\n{\"Structure.Damage\":false}}",
       "{\"gameSettings\":{\"Gameplay.TreeRegrowth\":true}}",
       "{\"GameSettings\":\r\n{\r\n  \"Structure.Damage\": false,\r\n  \"Gameplay.TreeRegrowth\": true\r\n}}",
       std::nullopt},
      {"null removes the last key", "{\"GameSettings\": {\"Structure.Damage\": false}}",
       "{\"gameSettings\":{\"Structure.Damage\":null}}", "{\"GameSettings\": {}}", std::nullopt},
      {"custom mode turns a null object into {}", "{\"GameMode\":\"Normal\",\"CustomGameModeSettings\":null}",
       "{\"gameMode\":\"Custom\"}", "{\"GameMode\":\"Custom\",\"CustomGameModeSettings\":{}}", std::nullopt},
      {"custom mode adds no absent object", "{\"GameMode\":\"Normal\"}", "{\"gameMode\":\"Custom\"}",
       "{\"GameMode\":\"Custom\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto changed = change_game_settings(game_config_of(c.before), change_of(c.change));
    if (c.refusal) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().message, *c.refusal);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().message;
    // The result has two layers: the outer one tells whether the change was allowed, the inner one
    // whether there is a new text. An allowed change that alters nothing leaves the inner one
    // empty.
    if (!c.after) {
      EXPECT_FALSE(*changed);
      continue;
    }
    ASSERT_TRUE(*changed);
    // Whole texts are compared, so a change to spacing, line ends or key order outside the edited
    // value fails the case too.
    EXPECT_EQ((*changed)->text, *c.after);
  }
}

TEST(GameSettingsTest, TheChangeRecord) {
  // The record can also be given as an array whose values are matched by position. This one has
  // eight values and leaves out the ninth, customSettings, which then stays empty.
  const GameSettingsChange from_array =
      change_of("[\"Hard\",600,0.5,30,60,true,false,{\"Structure.Damage\":null}]");
  EXPECT_EQ(from_array.game_mode, "Hard");
  EXPECT_EQ(from_array.idle_day_cycle_speed, 0.5);
  // The null has to survive parsing as an entry of its own, because it asks for the key to be
  // removed. A key that is not mentioned is left alone.
  EXPECT_TRUE(from_array.game_settings.entries.at("Structure.Damage").is_null());
  EXPECT_TRUE(from_array.custom_settings.entries.empty());

  // These fail while the record is parsed, before any range check: an interval of 60.5 is refused
  // here, but 59 parses and is refused later by change_game_settings. The last two arrays have
  // three and ten values, too few and too many.
  for (const char* refused : {"{\"unknown\":1}", "{\"gameSettings\":null}", "{\"saveInterval\":-1}",
                              "{\"saveInterval\":60.5}", "[null,null,null]", "[null,null,null,null,null,null,null,{},{},{}]"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(json::from_text<GameSettingsChange>(refused));
  }
}

TEST(GameSettingsCommandsTest, ReadAndWriteThroughTheEditor) {
  DedicatedServer server;
  // No launch settings are saved yet, so there is no known data folder in which to look for the
  // config.
  auto unsaved = read_server_game_settings(server.executable(), server.installation_id());
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message, "Choose the server data folder before editing game settings.");

  const std::string config_revision = server.write_config("{\"GameMode\":\"Normal\"}");
  const std::string revision = server.save_settings();
  auto read = read_server_game_settings(server.executable(), server.installation_id());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->config_revision, config_revision);

  // The request names both revisions, that of the launch settings and that of the config, so a
  // change to either file since the read can be noticed.
  const ServerChangeRequest request{server.executable(), server.installation_id(), revision, config_revision};
  auto written = write_server_game_settings(server.services, request, change_of("{\"gameMode\":\"Peaceful\"}"));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(written->changed);
  EXPECT_EQ(testing::read_file(server.data() / "dedicatedserver.cfg"), "{\"GameMode\":\"Peaceful\"}");
  // The backup holds the bytes from before the write, which lets the old config be restored.
  EXPECT_EQ(testing::read_file(*written->backup_path), "{\"GameMode\":\"Normal\"}");

  // The same request is used again on purpose. The first write changed the config, so
  // config_revision no longer fits and the second change must be refused, not laid over the first.
  auto refused = write_server_game_settings(server.services, request, change_of("{\"gameMode\":\"Hard\"}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "dedicatedserver.cfg changed. Read the server settings again before continuing.");
}

}  // namespace
}  // namespace kestrine
