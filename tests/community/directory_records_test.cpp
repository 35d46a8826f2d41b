/*
 * Checks how directory records are read from JSON, validated and written back. A test starts from
 * a valid sample object, changes it, turns it into text and reads that text into a typed record;
 * only a record that reads goes on to its validator. Failure therefore has two stages: a wrong
 * shape does not read at all, while a well-formed record that breaks a rule gives that rule's
 * message. Since a validator reports only the first broken rule, the order of its checks is tested
 * too.
 */
#include "community/directory_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "community/directory_samples.h"

namespace kestrine::community {
namespace {

using testing::kServerId;
using testing::sample_detail;
using testing::sample_history;
using testing::sample_list;
using testing::sample_server;
using testing::text_of;

// Stands in for whatever error the reader gives, so the tests pin that reading fails and not how
// the reader words it. The angle brackets keep both markers apart from the validators' sentences.
constexpr std::string_view kUnreadable = "<does not read>";
constexpr std::string_view kPasses = "<passes>";

// The validators' messages are compared in full, so changing a word in one of them fails these
// tests. Several rules share a message: kText covers length, control characters and blank names,
// and kAmbiguous covers both repeated ids and ids or versions with outer white space.
constexpr std::string_view kIdentity = "The directory returned an invalid server identity.";
constexpr std::string_view kText = "The directory returned invalid text.";
constexpr std::string_view kTimestamp = "The directory returned an invalid UTC timestamp.";
constexpr std::string_view kRange = "The directory returned an out-of-range measurement.";
constexpr std::string_view kTooMany = "The directory returned too many packages.";
constexpr std::string_view kAmbiguous = "The directory returned ambiguous package requirements.";
constexpr std::string_view kLobby = "The directory returned an invalid Steam lobby ID.";
constexpr std::string_view kPublic = "The server must advertise a public IPv4 address.";
constexpr std::string_view kPort = "The directory returned an invalid game connection port.";

// Reads a server from its text and validates it: the message, or one of the two markers.
std::string outcome_of_text(const std::string& text) {
  auto server = json::from_text<CommunityServer>(text);
  if (!server) return std::string(kUnreadable);
  // Validation sees only records that read, so a rule message also proves that the shape was
  // accepted.
  auto valid = validate_community_server(*server);
  return valid ? std::string(kPasses) : valid.error().message;
}

// Goes through text on purpose, so that the reader's own rules on missing, extra and wrongly typed
// members apply to the changed object.
std::string outcome(json::Object server) { return outcome_of_text(text_of(std::move(server))); }

// The numbered ids (Pkg0, Pkg1 and so on) are all different, so a long list can break only the
// count rule and not the one against repeated ids.
json::Array packages(size_t count, std::string_view prefix = "Pkg") {
  json::Array list;
  for (size_t i = 0; i < count; ++i) {
    list.emplace_back(json::Object{{"id", std::string(prefix) + std::to_string(i)}, {"version", "1.0"}});
  }
  return list;
}

json::Object mod(std::string_view id, std::string_view version) {
  return json::Object{{"id", std::string(id)}, {"version", std::string(version)}};
}

// The port is a JSON value and not a 16-bit integer, so that a case can write 65536, which must
// fail while reading. Port 0 does read and is refused later by the validator.
json::Object dedicated(std::string_view address, json::Value port = 8766) {
  return json::Object{{"kind", "dedicated"}, {"address", std::string(address)}, {"port", std::move(port)}};
}

// Takes any JSON value, because one case sends the id as a number to show that only text is read.
json::Object lobby(json::Value id) { return json::Object{{"kind", "lobby"}, {"lobbyId", std::move(id)}}; }

// Counts copies of the unit, not bytes. In UTF-8, repeat("é", 80) is 80 characters in 160 bytes,
// which is how the cases show that text limits count characters.
std::string repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// One row of the table: change edits a fresh sample in place, and expected is a marker or a rule
// message. As expected is only a view, it has to point at text that outlives the row, such as the
// constants above.
struct Case {
  std::string label;
  std::function<void(json::Object&)> change;
  std::string_view expected;
};

// Adds the member or replaces it whole. Setting "settings" to an object with one member therefore
// drops the sample's other settings.
void set(json::Object& server, const std::string& key, json::Value value) { server[key] = std::move(value); }

// The last rows each break two rules at once to pin the order of the checks: identity, texts,
// timestamps, measurements, packages, join target. Moving a check in the validator changes which
// message wins there, even if each rule still works by itself.
TEST(DirectoryRecords, EachServerRuleGivesItsMessage) {
  const std::vector<Case> cases = {
      {"the sample", [](json::Object&) {}, kPasses},
      // Reading rules: the record does not read at all.
      {"an extra member", [](json::Object& s) { set(s, "rank", 1); }, kUnreadable},
      {"a required member missing", [](json::Object& s) { s.erase("hostLabel"); }, kUnreadable},
      {"a required member null", [](json::Object& s) { set(s, "region", nullptr); }, kUnreadable},
      {"settings missing", [](json::Object& s) { s.erase("settings"); }, kUnreadable},
      {"an extra member in settings", [](json::Object& s) { set(s, "settings", json::Object{{"mode", "x"}}); }, kUnreadable},
      {"playersCurrent written as 5.0", [](json::Object& s) { set(s, "playersCurrent", 5.0); }, kUnreadable},
      {"playersMax negative", [](json::Object& s) { set(s, "playersMax", -1); }, kUnreadable},
      {"playersMax past u32", [](json::Object& s) { set(s, "playersMax", uint64_t{4'294'967'296}); }, kUnreadable},
      {"online as text", [](json::Object& s) { set(s, "online", "yes"); }, kUnreadable},
      {"join of another kind", [](json::Object& s) { set(s, "join", json::Object{{"kind", "relay"}}); }, kUnreadable},
      {"join without kind", [](json::Object& s) { set(s, "join", json::Object{{"lobbyId", "1"}}); }, kUnreadable},
      {"lobby join with an address",
       [](json::Object& s) { set(s, "join", json::Object{{"kind", "lobby"}, {"lobbyId", "1"}, {"address", "8.8.8.8"}}); },
       kUnreadable},
      {"dedicated join without a port",
       [](json::Object& s) { set(s, "join", json::Object{{"kind", "dedicated"}, {"address", "8.8.8.8"}}); }, kUnreadable},
      {"port 65536", [](json::Object& s) { set(s, "join", dedicated("8.8.8.8", 65536)); }, kUnreadable},
      {"lobby id as a number", [](json::Object& s) { set(s, "join", lobby(123)); }, kUnreadable},
      // Optional members: none is fine.
      {"firstSeen null", [](json::Object& s) { set(s, "firstSeen", nullptr); }, kPasses},
      {"optional members left out",
       [](json::Object& s) {
         // Every one of these may be absent altogether. The settings object differs: it must be
         // present, as an earlier row shows, but may be empty.
         for (const char* key : {"firstSeen", "lastSeen", "playersCurrent", "playersMax", "gameBuild",
                                 "hostMedianLatencyMs", "join"}) {
           s.erase(key);
         }
         set(s, "settings", json::Object{});
       },
       kPasses},
      // Identity.
      {"an upper-case id", [](json::Object& s) { set(s, "id", "0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A"); }, kPasses},
      {"a hyphen at offset 9", [](json::Object& s) { set(s, "id", "0d9e8f7a6-b5c-4d3e-8f2a-1b0c9d8e7f6a"); }, kIdentity},
      {"a non-hex digit", [](json::Object& s) { set(s, "id", "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6g"); }, kIdentity},
      {"kind Dedicated", [](json::Object& s) { set(s, "kind", "Dedicated"); }, kIdentity},
      {"kind player-hosted", [](json::Object& s) { set(s, "kind", "player-hosted"); }, kPasses},
      // Texts.
      {"a name of 80 multi-byte characters", [](json::Object& s) { set(s, "name", repeat("é", 80)); }, kPasses},
      {"a name of 81 characters", [](json::Object& s) { set(s, "name", repeat("é", 81)); }, kText},
      {"a name of three spaces", [](json::Object& s) { set(s, "name", "   "); }, kText},
      {"a name of no-break spaces only", [](json::Object& s) { set(s, "name", "\u00a0\u00a0"); }, kText},
      {"a description of three spaces", [](json::Object& s) { set(s, "description", "   "); }, kPasses},
      {"a description of 801 characters", [](json::Object& s) { set(s, "description", repeat("a", 801)); }, kText},
      {"an empty region", [](json::Object& s) { set(s, "region", ""); }, kPasses},
      {"a host label holding a tab", [](json::Object& s) { set(s, "hostLabel", "Tam\tsin"); }, kText},
      {"a region holding U+0085", [](json::Object& s) { set(s, "region", "EU\u0085West"); }, kText},
      {"a region holding U+007F", [](json::Object& s) { set(s, "region", "EU\x7fWest"); }, kText},
      {"a name holding U+00A0", [](json::Object& s) { set(s, "name", "Ridge\u00a0Camp"); }, kPasses},
      {"a game build of 81 characters", [](json::Object& s) { set(s, "gameBuild", repeat("1", 81)); }, kText},
      {"an empty game build", [](json::Object& s) { set(s, "gameBuild", ""); }, kPasses},
      {"a difficulty with a line break", [](json::Object& s) { set(s, "settings", json::Object{{"difficulty", "a\nb"}}); }, kText},
      // Timestamps.
      {"lastSeen without T", [](json::Object& s) { set(s, "lastSeen", "2024-05-01 10:00:00Z"); }, kTimestamp},
      {"lastSeen ending in z", [](json::Object& s) { set(s, "lastSeen", "2024-05-01T10:00:00z"); }, kTimestamp},
      {"lastSeen at +01:00", [](json::Object& s) { set(s, "lastSeen", "2024-05-01T10:00:00+01:00"); }, kTimestamp},
      {"lastSeen of 17 bytes", [](json::Object& s) { set(s, "lastSeen", "2024-05-01T10:00Z"); }, kTimestamp},
      {"firstSeen empty", [](json::Object& s) { set(s, "firstSeen", ""); }, kText},
      {"firstSeen of 41 characters", [](json::Object& s) { set(s, "firstSeen", repeat("T", 40) + "Z"); }, kText},
      // Measurements.
      {"latency 5", [](json::Object& s) { set(s, "hostMedianLatencyMs", 5); }, kPasses},
      {"latency negative zero", [](json::Object& s) { set(s, "hostMedianLatencyMs", -0.0); }, kPasses},
      {"latency minus one", [](json::Object& s) { set(s, "hostMedianLatencyMs", -1); }, kRange},
      {"latency 60000", [](json::Object& s) { set(s, "hostMedianLatencyMs", 60000); }, kPasses},
      {"latency 60000.5", [](json::Object& s) { set(s, "hostMedianLatencyMs", 60000.5); }, kRange},
      {"players 10000", [](json::Object& s) { set(s, "playersCurrent", 10000); }, kPasses},
      {"players 10001", [](json::Object& s) { set(s, "playersMax", 10001); }, kRange},
      {"more players than places", [](json::Object& s) { set(s, "playersCurrent", 9); }, kPasses},
      // Packages.
      {"64 components", [](json::Object& s) { set(s, "components", packages(64)); }, kPasses},
      {"65 components", [](json::Object& s) { set(s, "components", packages(65)); }, kTooMany},
      {"128 required mods", [](json::Object& s) { set(s, "requiredMods", packages(128)); }, kPasses},
      {"129 required mods", [](json::Object& s) { set(s, "requiredMods", packages(129)); }, kTooMany},
      {"Foo and foo required",
       [](json::Object& s) { set(s, "requiredMods", json::Array{mod("Foo", "1"), mod("foo", "2")}); }, kAmbiguous},
      {"Foo a component and foo required",
       [](json::Object& s) {
         set(s, "components", json::Array{mod("Foo", "1")});
         set(s, "requiredMods", json::Array{mod("foo", "1")});
       },
       kPasses},
      {"a version with a leading space",
       [](json::Object& s) { set(s, "requiredMods", json::Array{mod("Foo", " 1.0")}); }, kAmbiguous},
      {"an id with a trailing no-break space",
       [](json::Object& s) { set(s, "requiredMods", json::Array{mod("Foo\u00a0", "1.0")}); }, kAmbiguous},
      {"an empty version", [](json::Object& s) { set(s, "components", json::Array{mod("Foo", "")}); }, kText},
      {"an id of 101 characters",
       [](json::Object& s) { set(s, "components", json::Array{mod(repeat("a", 101), "1")}); }, kText},
      {"a package with an extra member",
       [](json::Object& s) { set(s, "components", json::Array{json::Object{{"id", "a"}, {"version", "1"}, {"sha", "x"}}}); },
       kUnreadable},
      // Join targets.
      {"a lobby of 18 digits", [](json::Object& s) { set(s, "join", lobby("109775241234567890")); }, kPasses},
      {"a lobby with a leading 0", [](json::Object& s) { set(s, "join", lobby("010977524123456789")); }, kLobby},
      {"an empty lobby", [](json::Object& s) { set(s, "join", lobby("")); }, kLobby},
      {"the largest lobby", [](json::Object& s) { set(s, "join", lobby("18446744073709551615")); }, kPasses},
      {"a lobby past u64", [](json::Object& s) { set(s, "join", lobby("18446744073709551616")); }, kLobby},
      {"a lobby of 21 digits", [](json::Object& s) { set(s, "join", lobby("100000000000000000000")); }, kLobby},
      {"a lobby with a sign", [](json::Object& s) { set(s, "join", lobby("+12345")); }, kLobby},
      {"8.8.8.8", [](json::Object& s) { set(s, "join", dedicated("8.8.8.8")); }, kPasses},
      {"100.128.0.1", [](json::Object& s) { set(s, "join", dedicated("100.128.0.1")); }, kPasses},
      {"172.32.0.1", [](json::Object& s) { set(s, "join", dedicated("172.32.0.1")); }, kPasses},
      {"08.8.8.8", [](json::Object& s) { set(s, "join", dedicated("08.8.8.8")); }, kPublic},
      {"8.8.8.8 after a space", [](json::Object& s) { set(s, "join", dedicated(" 8.8.8.8")); }, kPublic},
      {"three numbers", [](json::Object& s) { set(s, "join", dedicated("8.8.8")); }, kPublic},
      {"a number past 255", [](json::Object& s) { set(s, "join", dedicated("8.8.8.256")); }, kPublic},
      {"a host name", [](json::Object& s) { set(s, "join", dedicated("example.com")); }, kPublic},
      {"10.1.2.3", [](json::Object& s) { set(s, "join", dedicated("10.1.2.3")); }, kPublic},
      {"100.64.0.1", [](json::Object& s) { set(s, "join", dedicated("100.64.0.1")); }, kPublic},
      {"127.0.0.1", [](json::Object& s) { set(s, "join", dedicated("127.0.0.1")); }, kPublic},
      {"169.254.1.1", [](json::Object& s) { set(s, "join", dedicated("169.254.1.1")); }, kPublic},
      {"172.31.0.1", [](json::Object& s) { set(s, "join", dedicated("172.31.0.1")); }, kPublic},
      {"192.0.0.8", [](json::Object& s) { set(s, "join", dedicated("192.0.0.8")); }, kPublic},
      {"192.0.2.10", [](json::Object& s) { set(s, "join", dedicated("192.0.2.10")); }, kPublic},
      {"192.88.99.1", [](json::Object& s) { set(s, "join", dedicated("192.88.99.1")); }, kPublic},
      {"192.168.1.1", [](json::Object& s) { set(s, "join", dedicated("192.168.1.1")); }, kPublic},
      {"198.19.0.1", [](json::Object& s) { set(s, "join", dedicated("198.19.0.1")); }, kPublic},
      {"198.51.100.1", [](json::Object& s) { set(s, "join", dedicated("198.51.100.1")); }, kPublic},
      {"203.0.113.1", [](json::Object& s) { set(s, "join", dedicated("203.0.113.1")); }, kPublic},
      {"224.0.0.1", [](json::Object& s) { set(s, "join", dedicated("224.0.0.1")); }, kPublic},
      {"255.255.255.255", [](json::Object& s) { set(s, "join", dedicated("255.255.255.255")); }, kPublic},
      {"0.1.2.3", [](json::Object& s) { set(s, "join", dedicated("0.1.2.3")); }, kPublic},
      {"port 0", [](json::Object& s) { set(s, "join", dedicated("8.8.8.8", 0)); }, kPort},
      {"port 65535", [](json::Object& s) { set(s, "join", dedicated("8.8.8.8", 65535)); }, kPasses},
      {"a private address with port 0", [](json::Object& s) { set(s, "join", dedicated("10.0.0.1", 0)); }, kPublic},
      // The first failing rule in the Part's order wins.
      {"bad kind before bad name",
       [](json::Object& s) {
         set(s, "kind", "relay");
         set(s, "name", "");
       },
       kIdentity},
      {"bad name before bad timestamp",
       [](json::Object& s) {
         set(s, "name", "");
         set(s, "lastSeen", "x");
       },
       kText},
      {"bad timestamp before bad measurement",
       [](json::Object& s) {
         set(s, "lastSeen", "2024-05-01T10:00:00+02:00");
         set(s, "playersMax", 20000);
       },
       kTimestamp},
      {"bad measurement before bad packages",
       [](json::Object& s) {
         set(s, "playersMax", 20000);
         set(s, "components", packages(65));
       },
       kRange},
      {"bad packages before bad join",
       [](json::Object& s) {
         set(s, "components", packages(65));
         set(s, "join", dedicated("10.0.0.1"));
       },
       kTooMany},
  };
  for (const auto& c : cases) {
    // Each row gets its own sample, since change edits it in place and a shared one would carry
    // one row's damage into the next.
    json::Object server = sample_server();
    c.change(server);
    EXPECT_EQ(outcome(std::move(server)), c.expected) << c.label;
  }
}

TEST(DirectoryRecords, AMemberNamedTwiceDoesNotRead) {
  // A json::Object is filled by key and cannot hold the same name twice, so these cases edit the
  // finished text instead.
  std::string text = text_of(sample_server());
  std::string twice = text;
  // Position 1 is just after the opening brace, so the text begins with the extra name and the
  // real one follows later. A reader that let the last one win would accept this.
  twice.insert(1, R"("name":"Other",)");
  EXPECT_EQ(outcome_of_text(twice), kUnreadable);
  // Fails the test when the searched text is missing. Otherwise a change in how the sample is
  // written would leave the text unedited, and the check after it would say nothing about the
  // edit.
  auto replaced = [&text](std::string_view from, std::string_view to) {
    std::string changed = text;
    size_t at = changed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) changed.replace(at, from.size(), to);
    return changed;
  };
  // The search strings rely on text_of writing the join members as address, kind, port with no
  // blanks between them. The second kind is the right one for this target, so the repetition alone
  // makes it unreadable.
  EXPECT_EQ(outcome_of_text(replaced(R"("kind":"dedicated","port")", R"("kind":"lobby","kind":"dedicated","port")")),
            kUnreadable);
  // Whatever the order of its members, a join target reads.
  std::string kind_last = replaced(R"({"address":"203.0.114.7","kind":"dedicated","port":8766})",
                                   R"({"port":8766,"address":"203.0.114.7","kind":"dedicated"})");
  // Here kind comes last, after the members whose meaning depends on it, so the reader must not
  // rely on seeing it first.
  EXPECT_EQ(outcome_of_text(kind_last), kPasses);
}

TEST(DirectoryRecords, ARecordIsWrittenInDeclaredOrderWithEveryMember) {
  // Mixes the ways a member can have no value: four are left out, lastSeen is an explicit null,
  // and settings carries only pvp. All of them must come out as null instead of disappearing.
  json::Object lean = sample_server();
  for (const char* key : {"firstSeen", "playersCurrent", "gameBuild", "join"}) lean.erase(key);
  lean["lastSeen"] = nullptr;
  lean["settings"] = json::Object{{"pvp", true}};
  lean["hostMedianLatencyMs"] = 12;
  auto server = json::from_text<CommunityServer>(text_of(lean));
  ASSERT_TRUE(server) << server.error().message;
  // Comparing the whole text pins the member order as well as the values. Latency goes in as 12
  // and comes out as 12.0 because it is held as floating point, while playersMax stays the integer
  // 8.
  EXPECT_EQ(json::to_text(*server),
            R"({"id":"0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a","name":"Ridge Camp","description":"Friendly co-op. No griefing.",)"
            R"("hostLabel":"Tamsin","region":"EU West","kind":"dedicated","online":true,"firstSeen":null,"lastSeen":null,)"
            R"("playersCurrent":null,"playersMax":8,"components":[{"id":"Kestrine.Admin","version":"1.2.0"}],)"
            R"("requiredMods":[{"id":"Kestrine.Client","version":"0.9.1"}],"gameBuild":null,)"
            R"("settings":{"difficulty":null,"pvp":true,"friendlyFire":null,"passwordRequired":null},)"
            R"("hostMedianLatencyMs":12.0,"join":null})");

  // The join forms are written with kind first, followed by the members of the chosen form only; a
  // lobby gets no null address or port.
  JoinTarget lobby_target{LobbyJoin{"109775241234567890"}};
  EXPECT_EQ(json::to_text(lobby_target), R"({"kind":"lobby","lobbyId":"109775241234567890"})");
  JoinTarget dedicated_target{DedicatedJoin{"203.0.114.7", 8766}};
  EXPECT_EQ(json::to_text(dedicated_target), R"({"kind":"dedicated","address":"203.0.114.7","port":8766})");

  // What is written reads back to the same text.
  auto again = json::from_text<CommunityServer>(json::to_text(*server));
  ASSERT_TRUE(again);
  // The written text holds explicit nulls where the first input had no member at all, so this also
  // shows that both spellings read as the same record.
  EXPECT_EQ(json::to_text(*again), json::to_text(*server));
}

// The same two stages as outcome_of_text, for a whole list: the reader decides first, and
// validate_server_list sees only what was read.
std::string list_outcome(json::Object list) {
  auto read = json::from_text<ServerList>(text_of(std::move(list)));
  if (!read) return std::string(kUnreadable);
  auto valid = validate_server_list(*read);
  return valid ? std::string(kPasses) : valid.error().message;
}

// Puts n into the last group as 12 hexadecimal digits, so different numbers give different valid
// ids: 7 ends in 000000000007 and 999 ends in 0000000003e7.
std::string server_id(size_t n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

TEST(DirectoryRecords, ServerListRules) {
  constexpr std::string_view kUnsupported = "The directory version or server count is unsupported.";
  constexpr std::string_view kDuplicates = "The directory returned duplicate server IDs.";
  // Each server gets its own id, so a long list can fail only on its count and not on duplicates.
  auto servers = [](size_t count) {
    json::Array list;
    for (size_t i = 0; i < count; ++i) list.emplace_back(sample_server(server_id(i)));
    return list;
  };
  // A list of 1000 servers is the largest allowed, and an empty list is valid too.
  EXPECT_EQ(list_outcome(sample_list(servers(1000))), kPasses);
  EXPECT_EQ(list_outcome(sample_list(servers(1001))), kUnsupported);
  EXPECT_EQ(list_outcome(sample_list({})), kPasses);
  json::Object version_two = sample_list(servers(1));
  // An unknown version shares its message with a list that is too long.
  version_two["schemaVersion"] = 2;
  EXPECT_EQ(list_outcome(version_two), kUnsupported);
  json::Object bad_time = sample_list(servers(1));
  // The closing Z is missing. The list's own timestamp follows the same UTC rule as those of a
  // server.
  bad_time["generatedAt"] = "2024-05-02T10:05:00";
  EXPECT_EQ(list_outcome(bad_time), kTimestamp);
  json::Object extra = sample_list(servers(1));
  // The list refuses members it does not know, unlike the history record, which skips them.
  extra["next"] = "x";
  EXPECT_EQ(list_outcome(extra), kUnreadable);

  // An upper-case id and its lower-case form are one server.
  std::string upper = "0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A";
  EXPECT_EQ(list_outcome(sample_list({sample_server(kServerId), sample_server(upper)})), kDuplicates);
  // A later server's own rule failure comes before a duplicate could be noticed.
  EXPECT_EQ(list_outcome(sample_list({sample_server(kServerId), sample_server(kServerId, "")})), kText);
  // The list is checked server by server in one pass: the second server is found to repeat the
  // first before the third one's empty name is looked at. Checking every server first and
  // duplicates afterwards would give kText here.
  EXPECT_EQ(list_outcome(sample_list({sample_server(kServerId), sample_server(kServerId), sample_server(server_id(1), "")})),
            kDuplicates);
}

TEST(DirectoryRecords, DetailMustBeTheRequestedServer) {
  constexpr std::string_view kUnexpected = "The directory returned an unexpected server.";
  // Gives the id of the accepted server on success, so a case shows which spelling of the id is
  // kept as well as that the detail passed.
  auto detail_outcome = [](json::Object detail, std::string_view requested) {
    auto read = json::from_text<ServerDetail>(text_of(std::move(detail)));
    if (!read) return std::string(kUnreadable);
    auto server = validate_server_detail(*read, requested);
    return server ? server->id : server.error().message;
  };
  EXPECT_EQ(detail_outcome(sample_detail(sample_server()), kServerId), kServerId);
  // The requested id is compared without regard to case, and the result keeps the directory's
  // lower-case spelling, not the caller's.
  EXPECT_EQ(detail_outcome(sample_detail(sample_server()), "0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A"), kServerId);
  // This server is valid in itself; it fails only because it is not the one that was asked for.
  EXPECT_EQ(detail_outcome(sample_detail(sample_server(server_id(7))), kServerId), kUnexpected);
  json::Object version_two = sample_detail(sample_server());
  // An unsupported version gives the same message as a wrong server, so the message alone does not
  // tell the two apart.
  version_two["schemaVersion"] = 2;
  EXPECT_EQ(detail_outcome(version_two, kServerId), kUnexpected);
  json::Object broken = sample_server();
  // The id matches, so the detail fails on the server's own rules, and that message is passed on
  // unchanged.
  broken["kind"] = "relay";
  EXPECT_EQ(detail_outcome(sample_detail(broken), kServerId), kIdentity);
}

TEST(DirectoryRecords, HistoryRulesAndLenientReading) {
  constexpr std::string_view kUnsupported = "The directory returned unsupported server history.";
  // On success this returns the record written as JSON, not kPasses, so that a case can see which
  // members were kept.
  auto history_outcome = [](json::Object history, std::string_view requested = kServerId) {
    auto read = json::from_text<ServerHistory>(text_of(std::move(history)));
    if (!read) return std::string(kUnreadable);
    auto valid = validate_server_history(*read, requested);
    return valid ? json::to_text(*read) : valid.error().message;
  };
  // All samples carry the same time, so the passing case below also shows that repeated timestamps
  // are accepted.
  auto samples = [](size_t count) {
    json::Array list;
    for (size_t i = 0; i < count; ++i) {
      list.emplace_back(json::Object{{"at", "2024-05-01T10:00:00Z"}, {"players", 2}, {"latencyMs", nullptr}});
    }
    return list;
  };

  // Members it does not define are skipped, at both levels, and not written.
  json::Object extra = sample_history("0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A",
                                      {json::Object{{"at", "2024-05-01T10:00:00Z"}, {"region", "EU"}, {"latencyMs", 30.25}}});
  // One unknown member sits here at the top level and another, region, inside the sample.
  extra["window"] = "30d";
  // The history names its server in upper case while kServerId is lower case; the two match, and
  // the received spelling is written back. The sample had no players, which becomes null, while
  // the skipped window and region are gone.
  EXPECT_EQ(history_outcome(extra),
            R"({"schemaVersion":1,"serverId":"0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A",)"
            R"("samples":[{"at":"2024-05-01T10:00:00Z","players":null,"latencyMs":30.25}]})");

  // The first 15 characters are enough to tell a written record from an error message without
  // spelling out 744 samples.
  EXPECT_EQ(history_outcome(sample_history(kServerId, samples(744))).substr(0, 15), R"({"schemaVersion)");
  EXPECT_EQ(history_outcome(sample_history(kServerId, samples(745))), kUnsupported);
  // One message covers a history that is too long, one for another server and one of an unknown
  // version.
  EXPECT_EQ(history_outcome(sample_history(server_id(3), samples(1))), kUnsupported);
  json::Object version_two = sample_history(kServerId, samples(1));
  version_two["schemaVersion"] = 2;
  EXPECT_EQ(history_outcome(version_two), kUnsupported);
  // The time is the one member a sample must have, so leaving it out fails while reading. In the
  // next case it is present but malformed, which only the validator notices.
  EXPECT_EQ(history_outcome(sample_history(kServerId, {json::Object{{"players", 2}}})), kUnreadable);
  EXPECT_EQ(history_outcome(sample_history(kServerId, {json::Object{{"at", "yesterday"}}})), kTimestamp);
  // Player counts in history may be fractions, so 10000.5 reads and then fails the range rule. In
  // a server record even 5.0 does not read as a player count.
  EXPECT_EQ(history_outcome(sample_history(kServerId, {json::Object{{"at", "2024-05-01T10:00:00Z"}, {"players", 10000.5}}})),
            kRange);
  // The upper bound for latency is the same 60000 as in a server record, so 60001 is just past it.
  EXPECT_EQ(
      history_outcome(sample_history(kServerId, {json::Object{{"at", "2024-05-01T10:00:00Z"}, {"latencyMs", 60001}}})),
      kRange);
}

}  // namespace
}  // namespace kestrine::community
