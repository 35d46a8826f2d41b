/*
 * Checks that mod profile records turn into exact JSON text and read back from it, down to key
 * order, null against left-out keys and the wording of each error. One fully filled profile and
 * its hand-written pretty text serve as the shared reference, and the compact expectation is
 * derived from that same text. Reading goes through two small templates, one giving the record and
 * one only the error message, so a table can drive faults for many record types. Further tests
 * compare writes that reuse remembered record texts with fresh ones, and show which differences
 * count when checkpoints and observations are compared as JSON values.
 */
#include "mod_profile/profile_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/profile_samples.h"

namespace kestrine::mod_profile {
namespace {

// Parsing and record reading are two stages, and both can fail. A parse failure gets its own
// prefix, so a typo in a test's JSON literal cannot pass for the record error that a test expects.
template <class T>
Result<T> read_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail("(not JSON) " + value.error().message);
  return deserialize_profile_record<T>(*value);
}

// Gives the reader's message as a plain string, or "(read)" when the text was accepted, so a case
// that wrongly succeeds shows up as an ordinary string mismatch. Every instantiation has the same
// signature whatever T is, which lets a table of cases hold them as plain function pointers.
template <class T>
std::string read_error(std::string_view text) {
  auto read = read_text<T>(text);
  return read ? std::string("(read)") : read.error().message;
}

// Every record, each optional field present once and absent once, and a text that needs escaping.
ModProfile full_profile() {
  // The result must stay in step with kFullProfileText: a value changed here needs the same change
  // there, or the byte comparison fails.
  ModProfile profile;
  profile.schema_version = 2;
  profile.game_root = "/games/Sons Of The Forest";
  profile.requested_roots = {"alpha"};
  ProfilePackage alpha;
  alpha.id = "alpha";
  alpha.name = "Al\"pha\\ \t\x01 / \xC3\xA9";
  alpha.version = "1.0.0";
  alpha.dependency_basis = "catalog-current-identities";
  alpha.source = {"sotf-mods", "ann", "alpha", "https://x/mods/ann/alpha/download/1.0.0"};
  alpha.ownership = "native";
  alpha.enabled = true;
  alpha.archive_sha256 = "c1";
  profile.packages = {alpha};
  profile.archives = {{"alpha", "1.0.0", "https://x/mods/ann/alpha/download/1.0.0", "c1"}};

  // Built from the inside out, because each assignment copies: the archive must be complete before
  // it goes into beta, beta before it goes into the step, and the step before it goes into the
  // plan. A field set later on the local variable would not reach the profile.
  NativeArchive archive;
  archive.id = "beta";
  archive.name = "Beta";
  archive.version = "2.0.0";
  archive.package_path = "Kestrine/Mods/Beta";
  archive.manifest_path = "Kestrine/Mods/Beta/corvane.mod.json";
  archive.assembly_path = "Kestrine/Mods/Beta/Beta.dll";
  archive.required = {{"alpha", "1.0.0"}};
  archive.files = {{"Kestrine/Mods/Beta/Beta.dll", "d4", 4096}};
  archive.sha256 = "b2";
  // The largest unsigned 64-bit value, 2^64 - 1. Passing through a double or a signed integer
  // would change its digits, so the reference text catches either.
  archive.size = 18446744073709551615ull;
  ProfilePackage beta;
  beta.id = "beta";
  beta.name = "Beta";
  beta.version = "2.0.0";
  beta.dependencies = {"alpha"};
  beta.dependency_basis = "kestrine-native-required-versions";
  // Author and slug are absent here but present in alpha's source, so one profile shows both
  // forms. The text for beta has only provider and url.
  beta.source = {"kestrine-native-local", std::nullopt, std::nullopt, "urn:sha256:b2"};
  beta.ownership = "native";
  beta.enabled = false;
  beta.native = archive;
  InstallStep step;
  step.package = beta;
  step.action = "update";
  // Two trailing paths are absent and their keys are left out of the text, unlike the absent
  // digest in the step's target below, which is written as null.
  step.before = InstallObservation{"beta", "1.9.0", false, "native", "kestrine-native-mod",
                                   "/games/Sons Of The Forest/Kestrine/Mods/Beta/corvane.mod.json", std::nullopt,
                                   std::nullopt};
  step.status = "applying";
  step.targets = std::vector<TargetReceipt>{{"Kestrine\\Mods\\Beta\\Beta.dll", "e5", std::nullopt}};
  // The last member, the plan's native pack descriptor, is absent, so the plan's text ends after
  // its steps.
  profile.pending_plan = InstallPlan{"plan-1", {"beta"}, {step}, std::nullopt};

  PackCheckpoint checkpoint;
  checkpoint.plan_id = "plan-1";
  checkpoint.root_name = "Beta";
  checkpoint.workspace = ".kestrine-pack-Ab3dEf6hIj9k";
  checkpoint.phase = "available";
  // The checkpoint's package and root lists from before the install are not set, so they appear as
  // empty arrays rather than being dropped. The extra braces in the receipt are for the files
  // record, which wraps the target list.
  checkpoint.receipts = {
      PackReceipt{0, "beta", {{{"Kestrine\\Mods\\Beta\\Beta.dll", "e5", std::nullopt, "backup\\0\\0"}}}, false}};
  profile.rollback = checkpoint;
  return profile;
}

constexpr std::string_view kFullProfileText = R"({
  "schemaVersion": 2,
  "gameRoot": "/games/Sons Of The Forest",
  "requestedRoots": [
    "alpha"
  ],
  "packages": [
    {
      "id": "alpha",
      "name": "Al\"pha\\ \t\u0001 / é",
      "version": "1.0.0",
      "dependencies": [],
      "dependencyBasis": "catalog-current-identities",
      "source": {
        "provider": "sotf-mods",
        "author": "ann",
        "slug": "alpha",
        "url": "https://x/mods/ann/alpha/download/1.0.0"
      },
      "ownership": "native",
      "enabled": true,
      "archiveSha256": "c1"
    }
  ],
  "archives": [
    {
      "id": "alpha",
      "version": "1.0.0",
      "url": "https://x/mods/ann/alpha/download/1.0.0",
      "sha256": "c1"
    }
  ],
  "pendingPlan": {
    "id": "plan-1",
    "requestedRoots": [
      "beta"
    ],
    "steps": [
      {
        "package": {
          "id": "beta",
          "name": "Beta",
          "version": "2.0.0",
          "dependencies": [
            "alpha"
          ],
          "dependencyBasis": "kestrine-native-required-versions",
          "source": {
            "provider": "kestrine-native-local",
            "url": "urn:sha256:b2"
          },
          "ownership": "native",
          "enabled": false,
          "native": {
            "id": "beta",
            "name": "Beta",
            "version": "2.0.0",
            "packagePath": "Kestrine/Mods/Beta",
            "manifestPath": "Kestrine/Mods/Beta/corvane.mod.json",
            "assemblyPath": "Kestrine/Mods/Beta/Beta.dll",
            "required": [
              {
                "id": "alpha",
                "version": "1.0.0"
              }
            ],
            "files": [
              {
                "path": "Kestrine/Mods/Beta/Beta.dll",
                "sha256": "d4",
                "size": 4096
              }
            ],
            "sha256": "b2",
            "size": 18446744073709551615
          }
        },
        "action": "update",
        "before": {
          "id": "beta",
          "version": "1.9.0",
          "enabled": false,
          "ownership": "native",
          "loaderType": "kestrine-native-mod",
          "manifestPath": "/games/Sons Of The Forest/Kestrine/Mods/Beta/corvane.mod.json"
        },
        "status": "applying",
        "targets": [
          {
            "relativePath": "Kestrine\\Mods\\Beta\\Beta.dll",
            "originalSha256": "e5",
            "replacementSha256": null
          }
        ]
      }
    ]
  },
  "rollback": {
    "planId": "plan-1",
    "rootName": "Beta",
    "workspace": ".kestrine-pack-Ab3dEf6hIj9k",
    "phase": "available",
    "beforePackages": [],
    "beforeRequestedRoots": [],
    "receipts": [
      {
        "stepIndex": 0,
        "packageId": "beta",
        "files": {
          "targets": [
            {
              "relativePath": "Kestrine\\Mods\\Beta\\Beta.dll",
              "originalSha256": "e5",
              "replacementSha256": null,
              "backupPath": "backup\\0\\0"
            }
          ]
        },
        "restored": false
      }
    ]
  }
})";

// The compact layout of an indented text: no indentation, no line breaks, no space after a colon.
std::string compact_of(std::string_view indented) {
  // Works line by line and relies on the pretty layout putting at most one key on a line. It is
  // not a general JSON minifier: a list element containing a quote, colon and space in a row would
  // lose that space.
  std::string out;
  size_t start = 0;
  while (start < indented.size()) {
    size_t end = indented.find('\n', start);
    // The last line has no line break after it, so its end is the end of the text.
    if (end == std::string_view::npos) end = indented.size();
    std::string line(indented.substr(start, end - start));
    line.erase(0, line.find_first_not_of(' '));
    // The first quote-colon-space on a line that opens with a quote ends the key, so spaces inside
    // values such as the game root stay. For "schemaVersion": 2, the closing quote is at index 14
    // and the colon at 15, so the space at 14 + 2 = 16 is erased. A bare list entry such as
    // "alpha" has no match and is kept whole.
    if (line.starts_with('"')) {
      if (size_t colon = line.find("\": "); colon != std::string::npos) line.erase(colon + 2, 1);
    }
    out += line;
    // Skips the line break without copying it. After the last line this is one past the size,
    // which ends the loop.
    start = end + 1;
  }
  return out;
}

// Both layouts are checked against a single reference, so a new field needs only one expected
// text. The assertion on each result stops the test before an empty one is dereferenced.
TEST(ProfileEncoding, WritesTheIndentedLayoutByteForByte) {
  auto written = serialize_mod_profile(full_profile(), json::Layout::Pretty);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, kFullProfileText);

  auto compact = serialize_mod_profile(full_profile(), json::Layout::Compact);
  ASSERT_TRUE(compact) << compact.error().message;
  EXPECT_EQ(*compact, compact_of(kFullProfileText));
}

// Comparing the record shows that no value was lost or altered in reading, and writing it again
// shows that the record carries enough to rebuild the exact text. The compact text must give the
// same record, so layout has no bearing on reading.
TEST(ProfileEncoding, ReadsBackToTheSameRecordAndTheSameBytes) {
  auto read = read_text<ModProfile>(kFullProfileText);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, full_profile());
  EXPECT_EQ(serialize_mod_profile(*read, json::Layout::Pretty).value(), kFullProfileText);

  auto from_compact = read_text<ModProfile>(compact_of(kFullProfileText));
  ASSERT_TRUE(from_compact) << from_compact.error().message;
  EXPECT_EQ(*from_compact, full_profile());
}

TEST(ProfileEncoding, WritesOptionalValuesAsEachRecordSays) {
  // Absent plan: null. Absent checkpoint, archive digest, native archive, source coordinates,
  // observation paths, plan descriptor and step targets: left out. Absent observation and target
  // digests: null.
  ModProfile profile;
  // Only the game root is set, so the rest of the text shows the defaults, among them schema
  // version 1; the full profile sets 2 to differ from it.
  profile.game_root = "/g";
  EXPECT_EQ(serialize_mod_profile(profile, json::Layout::Compact).value(),
            R"({"schemaVersion":1,"gameRoot":"/g","requestedRoots":[],"packages":[],"archives":[],"pendingPlan":null})");

  // Strings left unset are written as "" and not dropped: being empty is different from being
  // absent.
  InstallStep step;
  step.package.source.provider = "installed";
  step.action = "preserve";
  step.status = "planned";
  EXPECT_EQ(json::to_text(step),
            R"({"package":{"id":"","name":"","version":"","dependencies":[],"dependencyBasis":"","source":{"provider":"installed"},)"
            R"("ownership":"","enabled":false},"action":"preserve","before":null,"status":"planned"})");
  // A target list that exists but is empty is written as [], whereas the unset one above produced
  // no key at all. Code that turned an empty list into an absent one would fail here.
  step.targets = std::vector<TargetReceipt>{};
  step.before = InstallObservation{"a", "1", true, "manual", "bepinex-plugin", std::nullopt, std::nullopt, std::nullopt};
  // Cuts away the package part, which the previous expectation already covers, and compares from
  // the action key to the end.
  EXPECT_EQ(json::to_text(step).substr(json::to_text(step).find("\"action\"")),
            R"("action":"preserve","before":{"id":"a","version":"1","enabled":true,"ownership":"manual",)"
            R"("loaderType":"bepinex-plugin"},"status":"planned","targets":[]})");
  EXPECT_EQ(json::to_text(TargetReceipt{"a/b", std::nullopt, std::nullopt}),
            R"({"relativePath":"a/b","originalSha256":null,"replacementSha256":null})");
}

TEST(ProfileEncoding, RefusesToWriteAPathThatIsNotUtf8) {
  // Starts from a profile that is known to write, so the one bad path is the sole reason for
  // failure. Byte 0xFF cannot occur in valid UTF-8.
  ModProfile profile = full_profile();
  (*profile.pending_plan->steps[0].targets)[0].relative_path = "Mods/\xFF.dll";
  auto written = serialize_mod_profile(profile, json::Layout::Pretty);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");

  // Resets the profile first; otherwise the bad target path from above would still be in it. The
  // backup path of a receipt is then tested through the conversion to a JSON value, which has to
  // report the error itself since no text is written.
  profile = full_profile();
  profile.rollback->receipts[0].files.targets[0].backup_path = "backup\\\xC0";
  EXPECT_EQ(pack_checkpoint_to_value(profile.rollback).error().message, "path contains invalid UTF-8 characters");
}

TEST(ProfileEncoding, RememberedTextsAreTheBytesMadeAfresh) {
  // Each round changes one record in place (the way a pack moves from step to step) and writes
  // with the texts remembered from the round before; the bytes are those of a fresh write. The
  // same package stands in two lists at different depths, and a path that is not UTF-8 fails the
  // write however its record was written before.
  ModProfile profile = full_profile();
  // The changes add up, so order matters. Round 2 copies alpha twice into the checkpoint, round 3
  // renames only the one in the package list, and round 5 appends an old-named copy beside it, so
  // equal and unequal versions of one id stand together. Round 6 duplicates the step, round 7
  // spoils the copy's path while the first step stays good, and round 8 repairs it, after which
  // writing must succeed again. Round 9 removes the renamed alpha, moving the old-named one to
  // index 0.
  std::vector<std::function<void(ModProfile&)>> rounds = {
      [](ModProfile&) {},
      [](ModProfile& p) { p.pending_plan->steps[0].status = "applied"; },
      [](ModProfile& p) { p.rollback->before_packages = {p.packages[0], p.packages[0]}; },
      [](ModProfile& p) { p.packages[0].name = "Alpha renamed"; },
      [](ModProfile& p) { p.rollback->receipts[0].files.targets[0].replacement_sha256 = "f6"; },
      [](ModProfile& p) { p.packages.push_back(p.rollback->before_packages[0]); },
      [](ModProfile& p) { p.pending_plan->steps.push_back(p.pending_plan->steps[0]); },
      [](ModProfile& p) { (*p.pending_plan->steps[1].targets)[0].relative_path = "Mods/\xFF.dll"; },
      [](ModProfile& p) { (*p.pending_plan->steps[1].targets)[0].relative_path = "Mods/ok.dll"; },
      [](ModProfile& p) { p.packages.erase(p.packages.begin()); },
  };
  for (size_t round = 0; round < rounds.size(); ++round) {
    rounds[round](profile);
    // Pretty and compact texts of one record differ, so alternating them in each round would
    // expose a remembered text used for the wrong layout.
    for (json::Layout layout : {json::Layout::Pretty, json::Layout::Compact}) {
      // Made before the remembering object exists. Swapping these lines would let both writes run
      // under it, and the comparison would prove nothing.
      const auto fresh = serialize_mod_profile(profile, layout);
      const RememberRecordTexts remember;
      const auto remembered = serialize_mod_profile(profile, layout);
      // Success and failure must agree before either result is opened. In round 7 both have to
      // fail, and the message is then compared instead of the bytes.
      ASSERT_EQ(fresh.has_value(), remembered.has_value()) << "round " << round;
      if (fresh) {
        EXPECT_EQ(*remembered, *fresh) << "round " << round;
      } else {
        EXPECT_EQ(remembered.error().message, "path contains invalid UTF-8 characters") << "round " << round;
      }
    }
  }
}

// A repeated key is not an error: version is given as "1" and then "2", and the record holds "2".
TEST(ProfileReading, KeepsTheLaterOfTwoEqualKeys) {
  auto pin = read_text<ArchivePin>(R"({"id":"a","version":"1","url":"u","sha256":"x","version":"2"})");
  ASSERT_TRUE(pin) << pin.error().message;
  EXPECT_EQ(pin->version, "2");
}

TEST(ProfileReading, NamesTheFaultOfEachRecord) {
  // The record name only labels a failing case; the function pointer is what decides which record
  // type the text is read as.
  struct Case {
    const char* record;
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // Messages are compared whole, so wording and field lists count. Records may also come as arrays
  // in declaration order, where only some may stop early. A package has 10 fields: 8 elements are
  // too few, 11 too many, while 9 are accepted. A plan has 4, so 2 fail and 5 fail. An observation
  // needs all 8 even though its last three may be null, and a step needs all 5. A wrong type met
  // on the way is reported ahead of missing fields, as with a null receipts list. The number 1.0
  // is refused as a schema version although its value is whole.
  const Case cases[] = {
      // Unknown keys, letter case counting; the keys are listed in declaration order.
      {"ArchivePin", read_error<ArchivePin>, R"({"Id":"a","version":"1","url":"u","sha256":"x"})",
       "unknown field `Id`, expected one of `id`, `version`, `url`, `sha256`"},
      {"ArchivePin", read_error<ArchivePin>, R"({"id":"a","version":"1","sha256":"x"})", "missing field `url`"},
      {"ArchivePin", read_error<ArchivePin>, R"({"id":"a","version":"1","url":"u","sha256":null})",
       "invalid type: null, expected a string"},
      {"ArchivePin", read_error<ArchivePin>, R"(["a","1","u"])",
       "invalid length 3, expected struct ArchivePin with 4 elements"},
      {"ArchivePin", read_error<ArchivePin>, R"(["a","1","u","x","y"])",
       "invalid length 5, expected fewer elements in array"},
      {"ArchivePin", read_error<ArchivePin>, R"("a")", "invalid type: string \"a\", expected struct ArchivePin"},
      // The first missing field in declaration order.
      {"InstallObservation", read_error<InstallObservation>, R"({"id":"a","enabled":true,"loaderType":"x"})",
       "missing field `version`"},
      {"InstallObservation", read_error<InstallObservation>,
       R"({"id":"a","version":"1","enabled":"true","ownership":"o","loaderType":"x"})",
       "invalid type: string \"true\", expected a boolean"},
      // Keys are examined in byte order: an unknown key before `enabled` is reported, one after is
      // not, and any unknown key comes before a missing field.
      {"InstallObservation", read_error<InstallObservation>, R"({"enabled":"true","aaa":1})",
       "unknown field `aaa`, expected one of `id`, `version`, `enabled`, `ownership`, `loaderType`, "
       "`manifestPath`, `packagePath`, `assemblyPath`"},
      {"InstallObservation", read_error<InstallObservation>, R"({"zzz":1,"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"InstallObservation", read_error<InstallObservation>,
       R"({"version":"1","enabled":true,"ownership":"o","loaderType":"x","zzz":1})",
       "unknown field `zzz`, expected one of `id`, `version`, `enabled`, `ownership`, `loaderType`, "
       "`manifestPath`, `packagePath`, `assemblyPath`"},
      {"InstallObservation", read_error<InstallObservation>, R"(["a","1",true,"o","x"])",
       "invalid length 5, expected struct InstallObservation with 8 elements"},
      {"TargetReceipt", read_error<TargetReceipt>, R"({"relativePath":5})",
       "invalid type: integer `5`, expected path string"},
      {"TargetReceipt", read_error<TargetReceipt>, R"(["a",null])",
       "invalid length 2, expected struct TargetReceipt with 3 elements"},
      {"ProfilePackage", read_error<ProfilePackage>,
       R"({"id":"a","name":"n","version":"1","dependencies":[],"dependencyBasis":"b","source":{"provider":"p"},"ownership":"o"})",
       "missing field `enabled`"},
      {"ProfilePackage", read_error<ProfilePackage>, R"({"source":null})",
       "invalid type: null, expected struct PackageSource"},
      {"ProfilePackage", read_error<ProfilePackage>, R"({"dependencies":null})", "invalid type: null, expected a sequence"},
      {"ProfilePackage", read_error<ProfilePackage>, R"({"id":null})", "invalid type: null, expected a string"},
      {"ProfilePackage", read_error<ProfilePackage>, R"({"native":"x"})",
       "invalid type: string \"x\", expected struct NativeArchive"},
      {"ProfilePackage", read_error<ProfilePackage>, R"(["a","n","1",[],"b",["p",null,null,null],"o",true])",
       "invalid length 8, expected struct ProfilePackage with 10 elements"},
      {"ProfilePackage", read_error<ProfilePackage>,
       R"(["a","n","1",[],"b",["p",null,null,null],"o",true,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {"PackageSource", read_error<PackageSource>, R"(["installed",null,null])",
       "invalid length 3, expected struct PackageSource with 4 elements"},
      {"PackageSource", read_error<PackageSource>, R"({"provider":"p","Url":"u"})",
       "unknown field `Url`, expected one of `provider`, `author`, `slug`, `url`"},
      {"InstallPlan", read_error<InstallPlan>, R"(["p",[]])",
       "invalid length 2, expected struct InstallPlan with 4 elements"},
      {"InstallPlan", read_error<InstallPlan>, R"(["p",[],[],null,null])",
       "invalid length 5, expected fewer elements in array"},
      {"InstallPlan", read_error<InstallPlan>, R"({"id":"p","requestedRoots":[],"steps":[],"kind":1})",
       "unknown field `kind`, expected one of `id`, `requestedRoots`, `steps`, `nativePack`"},
      {"InstallStep", read_error<InstallStep>, R"([["a","n","1",[],"b",["p",null,null,null],"o",true,null],"install",null,"planned"])",
       "invalid length 4, expected struct InstallStep with 5 elements"},
      {"InstallStep", read_error<InstallStep>, R"({"package":{},"extra":1})",
       "unknown field `extra`, expected one of `package`, `action`, `before`, `status`, `targets`"},
      {"PackCheckpoint", read_error<PackCheckpoint>,
       R"({"planId":"p","rootName":"r","workspace":"w","phase":"available","beforePackages":[],"beforeRequestedRoots":[]})",
       "missing field `receipts`"},
      {"PackCheckpoint", read_error<PackCheckpoint>, R"({"receipts":null})", "invalid type: null, expected a sequence"},
      {"PackCheckpoint", read_error<PackCheckpoint>, R"({"rootName":"r","workspace":"w"})", "missing field `planId`"},
      {"PackCheckpoint", read_error<PackCheckpoint>, R"(["p","r","w","available",[],[]])",
       "invalid length 6, expected struct PackCheckpoint with 7 elements"},
      {"ModProfile", read_error<ModProfile>, R"([1,"/g",[],[],[]])",
       "invalid length 5, expected struct ModProfile with 7 elements"},
      {"ModProfile", read_error<ModProfile>, R"({"schemaVersion":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
  };
  // Uses EXPECT rather than ASSERT so that one wrong message does not hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.record << " " << c.text;
}

TEST(ProfileReading, TakesNullAndAbsenceAlikeAndTrailingOptionalArrayFields) {
  // Observation paths null or missing: none, and written back without the key.
  auto observation = read_text<InstallObservation>(R"(["a","1",true,"native","kestrine-native-mod",null,null,null])");
  ASSERT_TRUE(observation) << observation.error().message;
  EXPECT_FALSE(observation->manifest_path);
  // The three nulls read from the array do not come back as nulls: the written text ends after
  // loaderType.
  EXPECT_EQ(json::to_text(*observation),
            R"({"id":"a","version":"1","enabled":true,"ownership":"native","loaderType":"kestrine-native-mod"})");

  auto source = read_text<PackageSource>(R"(["installed",null,null,null])");
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(json::to_text(*source), R"({"provider":"installed"})");

  // A package of 9 elements has no native archive; a plan of 3 no descriptor; a profile of 6 no
  // checkpoint.
  auto package = read_text<ProfilePackage>(R"(["a","n","1",[],"b",["installed",null,null,null],"manual",true,null])");
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_FALSE(package->native);
  auto plan = read_text<InstallPlan>(R"(["p",["a"],[]])");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->native_pack);
  // The sixth element is the pending plan, given as null; the seventh, the rollback checkpoint, is
  // missing altogether. Both read as absent.
  auto profile = read_text<ModProfile>(R"([1,"/g",[],[],[],null])");
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_FALSE(profile->pending_plan);
  EXPECT_FALSE(profile->rollback);

  // A step's before and targets given as null read as none; before is written back as null,
  // targets left out.
  auto step = read_text<InstallStep>(
      R"({"package":["a","n","1",[],"b",["installed",null,null,null],"manual",true,null],"action":"x","before":null,"status":"y","targets":null})");
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_FALSE(step->before);
  EXPECT_FALSE(step->targets);
  // Checks only the tail, since the package has its own tests. Text with "targets":null therefore
  // does not survive a read and write byte for byte, although the record is the same.
  EXPECT_TRUE(json::to_text(*step).ends_with(R"("action":"x","before":null,"status":"y"})"));
}

TEST(ProfileReading, ChecksShapesNotValues) {
  // Values are the validation's business: any action, status, phase or digest reads.
  auto checkpoint = read_text<PackCheckpoint>(
      R"({"planId":"","rootName":"r","workspace":"pack","phase":"paused","beforePackages":[],"beforeRequestedRoots":[],"receipts":[]})");
  ASSERT_TRUE(checkpoint) << checkpoint.error().message;
  // The empty plan id, the workspace "pack" and this phase are all accepted because they are
  // strings, which is as much as reading asks of them.
  EXPECT_EQ(checkpoint->phase, "paused");
}

TEST(ProfileComparison, ComparesValuesNotKeyOrderButListOrderAndLetters) {
  auto first = read_text<PackCheckpoint>(
      R"({"planId":"p","rootName":"r","workspace":"w","phase":"available","beforePackages":[],"beforeRequestedRoots":[],)"
      R"("receipts":[{"stepIndex":0,"packageId":"a","files":{"targets":[]},"restored":false},)"
      R"({"stepIndex":1,"packageId":"b","files":{"targets":[]},"restored":false}]})");
  // The same checkpoint in another spelling. Keys are shuffled, the first receipt gives its files
  // record as an array, where [[]] is a record whose one field is an empty target list, and the
  // second receipt is an array throughout.
  auto reordered_keys = read_text<PackCheckpoint>(
      R"({"receipts":[{"restored":false,"files":[[]],"packageId":"a","stepIndex":0},)"
      R"([1,"b",{"targets":[]},false]],"phase":"available","workspace":"w","rootName":"r","planId":"p",)"
      R"("beforeRequestedRoots":[],"beforePackages":[]})");
  ASSERT_TRUE(first && reordered_keys);
  EXPECT_EQ(pack_checkpoint_to_value(*first).value(), pack_checkpoint_to_value(*reordered_keys).value());

  // Same two receipts in the other order. Unlike keys, list positions carry meaning, so the values
  // must differ.
  PackCheckpoint swapped = *first;
  std::swap(swapped.receipts[0], swapped.receipts[1]);
  EXPECT_NE(pack_checkpoint_to_value(*first).value(), pack_checkpoint_to_value(swapped).value());
  // An absent checkpoint becomes JSON null, which lets callers compare a missing one with a
  // present one in the same way.
  EXPECT_TRUE(pack_checkpoint_to_value(std::nullopt).value().is_null());

  InstallObservation observation{"a", "1", true, "native", "kestrine-native-mod", "/g/Kestrine/Mods/A", std::nullopt,
                                 std::nullopt};
  // Differs in one letter, k for K, and must compare as different: paths are not folded to one
  // case, even where a file system would treat them as the same.
  InstallObservation other_case = observation;
  other_case.manifest_path = "/g/kestrine/Mods/A";
  EXPECT_NE(install_observation_to_value(observation), install_observation_to_value(other_case));
  // Observations convert straight to a value, with no result to unwrap as there is for
  // checkpoints; an absent one is again null.
  EXPECT_TRUE(install_observation_to_value(std::nullopt).is_null());
}

}  // namespace
}  // namespace kestrine::mod_profile
