// Feeds arbitrary bytes to the dedicatedserver.cfg reader. Whatever it accepts must be a JSON
// object the generic reader accepts too, with values in their ranges, the exact bytes as its text
// and their digest as its revision; whatever it refuses must fail with one of its own sentences.
// For an accepted file, the editor must find every top-level value where it stands (replacing one
// with its own text changes nothing) and re-write it compactly as the same JSON value, and a change
// of the settings objects must keep the entries the server does not read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "server/config_editor.h"
#include "server/config_text.h"
#include "server/game_settings.h"
#include "server/native_config.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto config = parse_server_config(bytes);
  if (!config) {
    check(config.error().message.starts_with("dedicatedserver.cfg "));
    return 0;
  }
  check(config->text == bytes);
  check(config->revision == sha256_hex(bytes));
  check(config->save_mode == kSaveModeContinue || config->save_mode == kSaveModeNew);
  check(config->save_slot >= 1 && config->max_players >= 1);
  check(is_valid_utf8(config->server_name) && count_scalar_values(config->server_name) <= 256);

  const std::string_view text = strip_utf8_byte_order_mark(bytes);
  auto value = json::parse(text);
  check(value.has_value() && value->is_object());

  auto members = json_object_members(bytes, bytes.size() - text.size());
  check(members.has_value() && members->size() == value->as_object()->size());
  for (const JsonMember& member : *members) {
    const std::string_view raw = bytes.substr(member.value_start, member.value_end - member.value_start);
    auto located = config_value_text(*config, member.key);
    check(located.has_value() && *located == raw);
    auto same = replace_config_value(*config, member.key, raw);
    check(same.has_value() && same->text == bytes);
    auto compact = json::parse(compact_json(raw));
    check(compact.has_value() && *compact == *json::parse(raw));
  }

  // Re-writing both settings objects keeps every entry the server does not read.
  auto before = read_game_settings(*config);
  if (!before) return 0;
  GameSettingsChange change;
  change.game_settings.entries["Structure.Damage"] = json::Value(false);
  change.custom_settings.entries["GameSetting.Multiplayer.Cheats"] = json::Value(true);
  auto changed = change_game_settings(*config, change);
  if (!changed || !*changed) return 0;
  auto after = read_game_settings(**changed);
  check(after.has_value() && after->ignored_keys == before->ignored_keys);
  return 0;
}
