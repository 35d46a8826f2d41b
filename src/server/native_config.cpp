/*
 * Turns the bytes of dedicatedserver.cfg into checked settings. Reading first refuses linked paths
 * and oversized or unusual files, then hands the bytes to the parser, which checks the form of the
 * whole object before the type and range of the recognised values. Missing values keep their
 * defaults, while a present but wrong value fails the whole parse. The result also keeps the exact
 * bytes and their hash, so it stands for one precise state of the file.
 */
#include "server/native_config.h"

#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/safe_fs.h"
#include "base/sha256.h"
#include "base/text.h"

namespace kestrine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "dedicatedserver.cfg exceeds the 64 KiB limit.";
constexpr std::string_view kNotStrictObject =
    "dedicatedserver.cfg must be a JSON object with ASCII top-level property names, without comments, trailing "
    "commas, or duplicate properties (including case aliases).";

// The values this program understands, by their ASCII-lower-cased names. The rest of the object is
// checked for form only and not kept.
struct RecognisedValues {
  std::optional<json::Value> save_mode;
  std::optional<json::Value> server_name;
  std::optional<json::Value> log_files_enabled;
  std::optional<json::Value> save_slot;
  std::optional<json::Value> max_players;

  // Expects a name already in lower case. The pointer leads into this object, and null means the
  // name is not one of those kept.
  std::optional<json::Value>* slot_for(std::string_view lower_name) {
    if (lower_name == "savemode") return &save_mode;
    if (lower_name == "servername") return &server_name;
    if (lower_name == "logfilesenabled") return &log_files_enabled;
    if (lower_name == "saveslot") return &save_slot;
    if (lower_name == "maxplayers") return &max_players;
    return nullptr;
  }
};

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One JSON object with ASCII top-level names that are unique ignoring ASCII case, and nothing but
// whitespace after it. Any fault is the one strict-object message; the reader's detail is not shown.
Result<RecognisedValues> read_top_level(std::string_view text) {
  json::TextSource source(text);
  RecognisedValues values;
  std::unordered_set<std::string> names;
  auto refuse = [] { return fail(std::string(kNotStrictObject)); };
  if (!source.enter_object()) return refuse();
  for (;;) {
    auto key = source.next_key();
    if (!key) return refuse();
    // The reader gives three outcomes: an error, no key at the end of the object, or a key.
    if (!*key) break;
    // Lower-casing here folds ASCII letters only, so other names are refused before the duplicate
    // test relies on it.
    if (!is_ascii(**key)) return refuse();
    std::string lower = lower_ascii(**key);
    // The slot is looked up before the name is moved into the set, since the moved string can no
    // longer be compared.
    std::optional<json::Value>* slot = values.slot_for(lower);
    // Unknown names count as well: SaveSlot followed by saveslot is refused, and so is any other
    // name given twice, so no value silently wins over another.
    if (!names.insert(std::move(lower)).second) return refuse();
    if (slot == nullptr) {
      if (!source.skip()) return refuse();
      continue;
    }
    json::Value value;
    if (!json::read_any(source, value)) return refuse();
    *slot = std::move(value);
  }
  // Both calls are needed: the first closes the object, the second refuses anything but whitespace
  // behind it.
  if (!source.leave_object() || !source.finish()) return refuse();
  return values;
}

// A whole number written without fraction or exponent, 1 to 4,294,967,295.
Result<uint32_t> read_config_integer(const std::optional<json::Value>& value, std::string_view display_name,
                                     uint32_t fallback) {
  // Only a missing name takes the fallback. A present value of the wrong type is an error.
  if (!value) return fallback;
  const uint64_t* number = value->as_unsigned();
  // The range is tested in 64 bits before narrowing; 4,294,967,296 would otherwise become 0.
  if (number == nullptr || *number < 1 || *number > UINT32_MAX) {
    return fail(fmt::format("dedicatedserver.cfg {} must be a positive 32-bit integer.", display_name));
  }
  return static_cast<uint32_t>(*number);
}

// Counts Unicode characters, not bytes, as next_scalar moves the index past one whole character. A
// name of 256 two-byte letters takes 512 bytes and passes; a 257th character enters the loop with
// the count at 256 and is refused. An empty name passes.
bool is_valid_server_name(const std::string& name) {
  size_t count = 0;
  for (size_t i = 0; i < name.size(); ++count) {
    if (count == kMaxServerNameCharacters || is_control_character(next_scalar(name, i))) return false;
  }
  return true;
}

// Words a failed small-file read for the user. Where a system error lies behind it, its kind is
// kept so callers can still tell the cases apart.
Error config_file_error(const SmallFileFailure& failure) {
  using Stage = SmallFileFailure::Stage;
  switch (failure.stage) {
    case Stage::Inspect:
      return Error(fmt::format("Could not inspect dedicatedserver.cfg: {}", failure.cause.message), failure.cause.kind);
    case Stage::NotOrdinary: return Error("dedicatedserver.cfg must be an ordinary file.");
    case Stage::TooLarge: return Error(std::string(kTooLarge));
    case Stage::Open:
    case Stage::Read: break;
  }
  return Error(fmt::format("Could not read dedicatedserver.cfg: {}", failure.cause.message), failure.cause.kind);
}

}  // namespace

const json::RecordDesc<ServerConfigSummary>& json_record(const ServerConfigSummary&) {
  static const json::RecordDesc<ServerConfigSummary> desc{
      "ServerConfigSummary",
      {json::field("serverName", &ServerConfigSummary::server_name),
       json::field("saveMode", &ServerConfigSummary::save_mode),
       json::field("saveSlot", &ServerConfigSummary::save_slot),
       json::field("maxPlayers", &ServerConfigSummary::max_players),
       json::field("logFilesEnabled", &ServerConfigSummary::log_files_enabled)}};
  return desc;
}

ServerConfigSummary summarize(const ServerConfig& config) {
  // The values are matched by position, so their order must follow the struct. Swapping the slot
  // and player count would still compile.
  return ServerConfigSummary{config.server_name, config.save_mode, config.save_slot, config.max_players,
                             config.log_files_enabled};
}

Result<ServerConfig> parse_server_config(std::string_view bytes) {
  // Checked before any other work on the bytes. Exactly 65,536 bytes still pass.
  if (bytes.size() > kServerConfigByteLimit) return fail(std::string(kTooLarge));
  if (!is_valid_utf8(bytes)) return fail("dedicatedserver.cfg must contain valid UTF-8 JSON.");
  // The byte-order mark is removed for the JSON reader only; the revision and text below use the
  // bytes as given.
  KS_TRY_ASSIGN(values, read_top_level(strip_utf8_byte_order_mark(bytes)));
  ServerConfig config;
  if (values.save_mode) {
    const std::string* mode = values.save_mode->as_string();
    // A SaveMode that is not a string becomes empty text here and so ends in the same refusal as
    // an unknown word.
    const std::string lower = mode != nullptr ? lower_ascii(*mode) : std::string();
    if (lower == "continue") {
      // Stores the fixed spelling whatever the file's letter case, so other code can compare with
      // the constants directly.
      config.save_mode = kSaveModeContinue;
    } else if (lower == "new") {
      config.save_mode = kSaveModeNew;
    } else {
      return fail("dedicatedserver.cfg SaveMode must be Continue or New.");
    }
  }
  if (values.server_name) {
    const std::string* name = values.server_name->as_string();
    if (name == nullptr || !is_valid_server_name(*name)) {
      return fail(
          "dedicatedserver.cfg ServerName must be a string of at most 256 characters without control characters.");
    }
    config.server_name = *name;
  }
  if (values.log_files_enabled) {
    const bool* enabled = values.log_files_enabled->as_bool();
    if (enabled == nullptr) return fail("dedicatedserver.cfg LogFilesEnabled must be true or false.");
    config.log_files_enabled = *enabled;
  }
  // The fallbacks 1 and 8 equal the struct's own defaults and must be changed together with them,
  // because these results overwrite those fields.
  KS_TRY_ASSIGN(save_slot, read_config_integer(values.save_slot, "SaveSlot", 1));
  KS_TRY_ASSIGN(max_players, read_config_integer(values.max_players, "MaxPlayers", 8));
  config.save_slot = save_slot;
  config.max_players = max_players;
  // Hashing the original bytes means that even a change of whitespace gives a new revision.
  config.revision = sha256_hex(bytes);
  config.text = std::string(bytes);
  return config;
}

Result<ServerConfig> read_server_config(const fs::path& data_folder) {
  KS_TRY_ASSIGN(exists, refuse_linked_path(data_folder, std::string(kServerConfigFileName)));
  if (!exists) {
    return fail(
        "The server data folder has no dedicatedserver.cfg. Create the native server configuration before "
        "launching.");
  }
  // The size limit is applied while reading too, and a file that changed since the check above
  // ends as an error message rather than a partial config.
  auto bytes = read_small_ordinary_file(data_folder, std::string(kServerConfigFileName), kServerConfigByteLimit);
  if (!bytes) return fail(config_file_error(bytes.error()));
  return parse_server_config(*bytes);
}

}  // namespace kestrine
