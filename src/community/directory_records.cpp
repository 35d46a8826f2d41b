/*
 * Maps the directory's JSON onto records and then decides whether the values in them are
 * acceptable. The two stages are separate: the record descriptions and the hand-written JoinTarget
 * reader settle the shape while parsing, and the validators afterwards check text, times, numbers,
 * ids and addresses. Validation works inward from a list, detail or history to its servers or
 * samples and stops at the first failure, so the order of the checks decides which message is
 * reported. The validators change nothing in the records; the descriptions are built once and
 * shared by later calls.
 */
#include "community/directory_records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace kestrine::community {

namespace {

constexpr std::string_view kInvalidIdentity = "The directory returned an invalid server identity.";
constexpr std::string_view kInvalidText = "The directory returned invalid text.";
constexpr std::string_view kInvalidTimestamp = "The directory returned an invalid UTC timestamp.";
constexpr std::string_view kOutOfRange = "The directory returned an out-of-range measurement.";
constexpr std::string_view kTooManyPackages = "The directory returned too many packages.";
constexpr std::string_view kAmbiguousPackages = "The directory returned ambiguous package requirements.";
constexpr std::string_view kInvalidLobby = "The directory returned an invalid Steam lobby ID.";
constexpr std::string_view kNotPublic = "The server must advertise a public IPv4 address.";
constexpr std::string_view kInvalidPort = "The directory returned an invalid game connection port.";
constexpr std::string_view kUnsupportedList = "The directory version or server count is unsupported.";
constexpr std::string_view kDuplicateIds = "The directory returned duplicate server IDs.";
constexpr std::string_view kUnexpectedServer = "The directory returned an unexpected server.";
constexpr std::string_view kUnsupportedHistory = "The directory returned unsupported server history.";

constexpr uint32_t kSchemaVersion = 1;
constexpr size_t kMaxServers = 1000;
constexpr size_t kMaxSamples = 744;
// Both maxima are inclusive: 10,000 players pass and 10,001 do not. They are doubles because
// validate_measurement compares doubles.
constexpr double kMaxPlayers = 10'000;
constexpr double kMaxLatencyMs = 60'000;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Counts can share the measurement check because a double holds every 32-bit integer exactly. An
// absent count stays absent and passes.
Status validate_count(std::optional<uint32_t> value, double maximum) {
  return validate_measurement(value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt, maximum);
}

// Four dotted-decimal numbers written canonically: 0-255, no leading zeros, nothing else.
std::optional<std::array<uint8_t, 4>> canonical_ipv4(std::string_view text) {
  std::array<uint8_t, 4> octets{};
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      // Also catches a number of four or more digits: from "1234" the scan below takes "123", and
      // the next round finds '4' where the dot should be.
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    size_t start = at;
    while (at < text.size() && is_ascii_digit(text[at]) && at - start < 3) ++at;
    std::string_view digits = text.substr(start, at - start);
    // A lone "0" is fine but "01" is not, so each address has exactly one accepted spelling and
    // cannot be read as octal elsewhere.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    unsigned value = 0;
    // The result code can be ignored: one to three digits always parse, and the largest value,
    // 999, fits easily. The range test that follows does the rest.
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<uint8_t>(value);
  }
  // Refuses whatever follows the fourth number, such as a fifth number, a port or a space.
  if (at != text.size()) return std::nullopt;
  return octets;
}

// Works by exclusion: an address is public unless one of these ranges holds it. The first test
// takes whole first octets, and its 224 and up covers multicast, the reserved block and broadcast.
bool is_public_ipv4(const std::array<uint8_t, 4>& a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
  // The mask keeps the top two bits of the second octet, so 64 to 127 match: 100 & 0xC0 is 64 and
  // is refused, while 128 & 0xC0 is 128 and passes this line.
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;                         // 100.64.0.0/10
  if (a[0] == 169 && a[1] == 254) return false;                                 // 169.254.0.0/16
  // Here the top four bits count, so 16 to 31 match: 31 & 0xF0 is 16, 32 & 0xF0 is 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;                         // 172.16.0.0/12
  if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;       // 192.0.0.0/24, 192.0.2.0/24
  if (a[0] == 192 && a[1] == 88 && a[2] == 99) return false;                    // 192.88.99.0/24
  if (a[0] == 192 && a[1] == 168) return false;                                 // 192.168.0.0/16
  // Dropping the lowest bit makes 18 and 19 both compare equal to 18.
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return false;                         // 198.18.0.0/15
  if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;                   // 198.51.100.0/24
  if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;                    // 203.0.113.0/24
  return true;
}

}  // namespace

// The layout is 8-4-4-4-12 hex digits with hyphens between the groups. Upper and lower case are
// both accepted, which is why ids are compared without regard to case further down.
bool is_server_id_form(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// ---- Record descriptions ----

const json::RecordDesc<DirectoryPackage>& json_record(const DirectoryPackage&) {
  // The parameter only selects the overload for the type; its value is not used. The static is
  // initialized once, on the first call, and C++ makes that initialization safe across threads.
  static const json::RecordDesc<DirectoryPackage> desc{
      "DirectoryPackage",
      {json::field("id", &DirectoryPackage::id), json::field("version", &DirectoryPackage::version)}};
  return desc;
}

const json::RecordDesc<ServerSettings>& json_record(const ServerSettings&) {
  // The quoted names are the keys on the wire and differ from the members in places (friendlyFire,
  // friendly_fire), so a member can be renamed freely but a key cannot.
  static const json::RecordDesc<ServerSettings> desc{
      "ServerSettings",
      {json::field("difficulty", &ServerSettings::difficulty).optional(),
       json::field("pvp", &ServerSettings::pvp).optional(),
       json::field("friendlyFire", &ServerSettings::friendly_fire).optional(),
       json::field("passwordRequired", &ServerSettings::password_required).optional()}};
  return desc;
}

const json::RecordDesc<CommunityServer>& json_record(const CommunityServer&) {
  using S = CommunityServer;
  // `kind` is read as plain text here, so an unknown kind parses and is refused later by
  // validate_community_server. `join` goes through the JoinTarget reader below.
  static const json::RecordDesc<CommunityServer> desc{
      "CommunityServer",
      {json::field("id", &S::id),
       json::field("name", &S::name),
       json::field("description", &S::description),
       json::field("hostLabel", &S::host_label),
       json::field("region", &S::region),
       json::field("kind", &S::kind),
       json::field("online", &S::online),
       json::field("firstSeen", &S::first_seen).optional(),
       json::field("lastSeen", &S::last_seen).optional(),
       json::field("playersCurrent", &S::players_current).optional(),
       json::field("playersMax", &S::players_max).optional(),
       json::field("components", &S::components),
       json::field("requiredMods", &S::required_mods),
       json::field("gameBuild", &S::game_build).optional(),
       json::field("settings", &S::settings),
       json::field("hostMedianLatencyMs", &S::host_median_latency_ms).optional(),
       json::field("join", &S::join).optional()}};
  return desc;
}

const json::RecordDesc<ServerList>& json_record(const ServerList&) {
  static const json::RecordDesc<ServerList> desc{"ServerList",
                                                 {json::field("schemaVersion", &ServerList::schema_version),
                                                  json::field("generatedAt", &ServerList::generated_at),
                                                  json::field("servers", &ServerList::servers)}};
  return desc;
}

const json::RecordDesc<ServerDetail>& json_record(const ServerDetail&) {
  static const json::RecordDesc<ServerDetail> desc{
      "ServerDetail",
      {json::field("schemaVersion", &ServerDetail::schema_version), json::field("server", &ServerDetail::server)}};
  return desc;
}

const json::RecordDesc<HistorySample>& json_record(const HistorySample&) {
  // Unlike the server records, the two history records ask for unknown keys to be ignored, so a
  // key added to them does not make the answer unreadable.
  static const json::RecordDesc<HistorySample> desc{"HistorySample",
                                                    {json::field("at", &HistorySample::at),
                                                     json::field("players", &HistorySample::players).optional(),
                                                     json::field("latencyMs", &HistorySample::latency_ms).optional()},
                                                    json::UnknownKeys::Ignore};
  return desc;
}

const json::RecordDesc<ServerHistory>& json_record(const ServerHistory&) {
  static const json::RecordDesc<ServerHistory> desc{"ServerHistory",
                                                    {json::field("schemaVersion", &ServerHistory::schema_version),
                                                     json::field("serverId", &ServerHistory::server_id),
                                                     json::field("samples", &ServerHistory::samples)},
                                                    json::UnknownKeys::Ignore};
  return desc;
}

// The members are gathered first: `kind`, which picks the variant, may come after the others.
Status read_field(json::Source& source, JoinTarget& out) {
  // Peeking first lets a value that is not an object fail with a message naming the expected type,
  // before anything is consumed.
  KS_TRY_ASSIGN(type, source.peek());
  if (type != json::Kind::Object) return fail(source.invalid_type("internally tagged enum JoinTarget"));
  KS_TRY(source.enter_object());
  std::optional<std::string> kind;
  std::optional<std::string> lobby_id;
  std::optional<std::string> address;
  std::optional<uint16_t> port;
  // A filled slot doubles as the mark that its key was seen, so a repeated key is refused instead
  // of the last one winning. The slot is filled before the value is read because read_field needs
  // an object to write into.
  auto take = [&source](auto& slot, std::string_view name) -> Status {
    if (slot) return fail(source.error(fmt::format("duplicate field `{}`", name)));
    slot.emplace();
    return json::read_field(source, *slot);
  };
  for (;;) {
    KS_TRY_ASSIGN(key, source.next_key());
    if (!key) break;
    if (*key == "kind") {
      KS_TRY(take(kind, *key));
    } else if (*key == "lobbyId") {
      KS_TRY(take(lobby_id, *key));
    } else if (*key == "address") {
      KS_TRY(take(address, *key));
    } else if (*key == "port") {
      KS_TRY(take(port, *key));
    } else {
      return fail(source.error(fmt::format("unknown field `{}`", *key)));
    }
  }
  KS_TRY(source.leave_object());
  // Presence can be judged only now that the whole object has been read, since the keys may come
  // in any order.
  if (!kind) return fail(source.error("missing field `kind`"));
  if (*kind == "lobby") {
    // A key of the other variant counts as unknown even though the loop accepted it. When both are
    // present, `address` is the one named.
    if (address || port) return fail(source.error(fmt::format("unknown field `{}`", address ? "address" : "port")));
    if (!lobby_id) return fail(source.error("missing field `lobbyId`"));
    // `out` is assigned only after the checks have passed, so a failed read leaves the caller's
    // value as it was.
    out.target = LobbyJoin{std::move(*lobby_id)};
    return {};
  }
  if (*kind == "dedicated") {
    if (lobby_id) return fail(source.error("unknown field `lobbyId`"));
    if (!address) return fail(source.error("missing field `address`"));
    if (!port) return fail(source.error("missing field `port`"));
    out.target = DedicatedJoin{std::move(*address), *port};
    return {};
  }
  // The comparison is exact, so "Lobby" with a capital ends up here too.
  return fail(source.error(fmt::format("unknown variant `{}`, expected `lobby` or `dedicated`", *kind)));
}

// Writes the same keys that read_field accepts, and only those of the variant held, because the
// reader refuses a key from the other one.
void write_field(json::Writer& writer, const JoinTarget& value) {
  writer.begin_object();
  writer.key("kind");
  if (const auto* lobby = std::get_if<LobbyJoin>(&value.target)) {
    writer.string("lobby");
    writer.key("lobbyId");
    writer.string(lobby->lobby_id);
  } else {
    // std::get throws if the variant holds anything else, so a further kind of target would need
    // its own branch here and in validate_join_target.
    const auto& dedicated = std::get<DedicatedJoin>(value.target);
    writer.string("dedicated");
    writer.key("address");
    writer.string(dedicated.address);
    writer.key("port");
    writer.unsigned_integer(dedicated.port);
  }
  writer.end_object();
}

// ---- Validation ----

Status validate_directory_text(std::string_view text, size_t max_characters, bool required) {
  // Validity is tested first so that counting and the loop below work on well-formed UTF-8. The
  // limit counts scalar values and not bytes: 80 characters of three bytes each, 240 bytes in all,
  // still fit a limit of 80.
  if (!is_valid_utf8(text) || count_scalar_values(text) > max_characters) return fail(std::string(kInvalidText));
  // next_scalar moves `i` past the character it returns, so the loop has no step of its own.
  for (size_t i = 0; i < text.size();) {
    if (is_control_character(next_scalar(text, i))) return fail(std::string(kInvalidText));
  }
  // Text made up only of whitespace counts as missing. Where the text is not required, an empty
  // string passes.
  if (required && trim_unicode_whitespace(text).empty()) return fail(std::string(kInvalidText));
  return {};
}

Status validate_utc_timestamp(std::string_view text) {
  // Runs first, so an empty or overlong timestamp is reported as invalid text and not as an
  // invalid timestamp.
  KS_TRY(validate_directory_text(text, 40, true));
  // Only the form is checked; the date itself is not parsed.
  bool utc = text.ends_with('Z') || text.ends_with("+00:00");
  // Twenty is the shortest full form: 10 characters of date, the 'T', 8 of time to the second and
  // the 'Z'.
  if (text.size() < 20 || text.find('T') == std::string_view::npos || !utc) {
    return fail(std::string(kInvalidTimestamp));
  }
  return {};
}

// An absent value passes, so a caller that needs one must check for it. The finite test cannot be
// dropped: NaN compares false against both bounds and would otherwise get through.
Status validate_measurement(std::optional<double> value, double maximum) {
  if (!value) return {};
  // Negative zero is not below zero, so it passes.
  if (!std::isfinite(*value) || *value < 0 || *value > maximum) return fail(std::string(kOutOfRange));
  return {};
}

Status validate_directory_packages(const std::vector<DirectoryPackage>& packages, size_t max_entries) {
  // Checked before the loop, so an oversized list costs no work per entry.
  if (packages.size() > max_entries) return fail(std::string(kTooManyPackages));
  std::set<std::string, std::less<>> seen;
  for (const auto& package : packages) {
    KS_TRY(validate_directory_text(package.id, 100, true));
    KS_TRY(validate_directory_text(package.version, 80, true));
    // Padding is refused, not trimmed: "Mod" and "Mod " would otherwise count as two ids in the
    // set below while looking the same.
    if (trim_unicode_whitespace(package.id) != package.id ||
        trim_unicode_whitespace(package.version) != package.version) {
      return fail(std::string(kAmbiguousPackages));
    }
    // Ids that differ only in case clash, and the version is not part of the key, so one id listed
    // with two versions is refused as well. The set lasts for one call: the same id may appear in
    // both the components and the required mods of a server.
    if (!seen.insert(lower_unicode(package.id)).second) return fail(std::string(kAmbiguousPackages));
  }
  return {};
}

Status validate_join_target(const JoinTarget& target) {
  if (const auto* lobby = std::get_if<LobbyJoin>(&target.target)) {
    const std::string& id = lobby->lobby_id;
    // from_chars stops at the first non-digit and still reports success, so "12a" has to be caught
    // here. Refusing a leading zero also rules out the id 0.
    bool digits = !id.empty() && id.size() <= 20 && id.front() != '0' &&
                  std::all_of(id.begin(), id.end(), is_ascii_digit);
    uint64_t value = 0;
    // The length limit alone does not prevent overflow: the largest 64-bit value has 20 digits,
    // but so does a string of twenty nines, which from_chars reports as out of range. The number
    // itself is not kept.
    if (!digits || std::from_chars(id.data(), id.data() + id.size(), value).ec != std::errc()) {
      return fail(std::string(kInvalidLobby));
    }
    return {};
  }
  const auto& dedicated = std::get<DedicatedJoin>(target.target);
  auto octets = canonical_ipv4(dedicated.address);
  // A malformed address and a well-formed private one get the same message.
  if (!octets || !is_public_ipv4(*octets)) return fail(std::string(kNotPublic));
  // The 16-bit type already bounds the port above, so zero is the only value left to refuse.
  if (dedicated.port == 0) return fail(std::string(kInvalidPort));
  return {};
}

Status validate_community_server(const CommunityServer& server) {
  if (!is_server_id_form(server.id) || (server.kind != "dedicated" && server.kind != "player-hosted")) {
    return fail(std::string(kInvalidIdentity));
  }
  // The last argument tells whether blank text is refused: a server must have a name and a host
  // label, while its description and region may be empty.
  KS_TRY(validate_directory_text(server.name, 80, true));
  KS_TRY(validate_directory_text(server.host_label, 80, true));
  KS_TRY(validate_directory_text(server.description, 800, false));
  KS_TRY(validate_directory_text(server.region, 40, false));
  if (server.first_seen) KS_TRY(validate_utc_timestamp(*server.first_seen));
  if (server.last_seen) KS_TRY(validate_utc_timestamp(*server.last_seen));
  // Optional texts are checked only when present, and a present but empty one is accepted.
  if (server.game_build) KS_TRY(validate_directory_text(*server.game_build, 80, false));
  if (server.settings.difficulty) KS_TRY(validate_directory_text(*server.settings.difficulty, 80, false));
  KS_TRY(validate_count(server.players_current, kMaxPlayers));
  KS_TRY(validate_count(server.players_max, kMaxPlayers));
  KS_TRY(validate_measurement(server.host_median_latency_ms, kMaxLatencyMs));
  KS_TRY(validate_directory_packages(server.components, 64));
  KS_TRY(validate_directory_packages(server.required_mods, 128));
  if (server.join) KS_TRY(validate_join_target(*server.join));
  return {};
}

Status validate_server_list(const ServerList& list) {
  // The version comes before the contents, since the rules below are meant for this schema only;
  // the count keeps the loop to at most 1000 servers.
  if (list.schema_version != kSchemaVersion || list.servers.size() > kMaxServers) {
    return fail(std::string(kUnsupportedList));
  }
  KS_TRY(validate_utc_timestamp(list.generated_at));
  std::set<std::string, std::less<>> seen;
  for (const auto& server : list.servers) {
    KS_TRY(validate_community_server(server));
    // Ids are lowered first because their form allows hex digits in either case, and two spellings
    // of one id must count as a duplicate. The form was checked just above, so only ASCII letters
    // are affected.
    if (!seen.insert(lower_unicode(server.id)).second) return fail(std::string(kDuplicateIds));
  }
  return {};
}

Result<CommunityServer> validate_server_detail(const ServerDetail& detail, std::string_view requested_id) {
  // Comparing ids before the full validation means an answer about another server is reported as
  // unexpected, whatever else may be wrong with it. Case is ignored, so the directory may spell
  // the id differently from the request.
  if (detail.schema_version != kSchemaVersion || !equals_ignoring_ascii_case(detail.server.id, requested_id)) {
    return fail(std::string(kUnexpectedServer));
  }
  KS_TRY(validate_community_server(detail.server));
  // Returns a copy, since `detail` is const; it keeps the id as the directory spelled it.
  return detail.server;
}

Status validate_server_history(const ServerHistory& history, std::string_view requested_id) {
  // The id's form is not tested here. It has to equal the requested id, and the client checks that
  // one before sending the request.
  if (history.schema_version != kSchemaVersion || !equals_ignoring_ascii_case(history.server_id, requested_id) ||
      history.samples.size() > kMaxSamples) {
    return fail(std::string(kUnsupportedHistory));
  }
  // Samples are checked one by one and not against each other, so a caller should not rely on
  // their order or on distinct times. An empty history is valid.
  for (const auto& sample : history.samples) {
    KS_TRY(validate_utc_timestamp(sample.at));
    KS_TRY(validate_measurement(sample.players, kMaxPlayers));
    KS_TRY(validate_measurement(sample.latency_ms, kMaxLatencyMs));
  }
  return {};
}

}  // namespace kestrine::community
