/*
 * Covers the path from a plugin's node catalogue to findings about allow and deny lists. Text is
 * parsed into node records, first from strings and then from a real file with its size, link and
 * byte-order-mark rules. The second half indexes hand-made records and runs rule lists against
 * them, comparing problems and warnings in exact order. A missing catalogue and an empty one are
 * different inputs throughout, and both are tested.
 */
#include "staff/permission_nodes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_tree.h"
#include "staff/node_rules.h"

namespace kestrine::staff {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// parse_node_catalog returns only the part after the colon; read_permission_nodes puts the file
// name in front and a full stop behind. A change to either half shows up here.
constexpr std::string_view kNoShape =
    "permission-nodes.json could not be read: data did not match any variant of untagged enum NodeCatalog.";

TEST(NodeCatalog, ReadsBothShapesAndTheRecordForms) {
  struct Case {
    std::string text;
    std::vector<PermissionNode> nodes;
  };
  // In array form the values are node, group, description, sensitive and hostOnly, and those left
  // off the end take their defaults: two values give a group, an empty description and two false
  // flags. Object keys may come in any order, and unknown keys such as color or version are
  // ignored.
  const Case cases[] = {
      {"[]", {}},
      {R"({"nodes": []})", {}},
      {R"({"version": 3, "nodes": [{"node": "admin.kick"}]})", {{"admin.kick", "", "", false, false}}},
      {R"([{"node": "admin.kick", "color": "red"}])", {{"admin.kick", "", "", false, false}}},
      {R"([["admin.kick", "Moderation"]])", {{"admin.kick", "Moderation", "", false, false}}},
      {R"([{"hostOnly": true, "node": "server.stop", "sensitive": true, "group": "Server", "description": "Stops"}])",
       {{"server.stop", "Server", "Stops", true, true}}},
      {R"([["a", "g", "d", false, true]])", {{"a", "g", "d", false, true}}},
  };
  for (const Case& c : cases) {
    auto nodes = parse_node_catalog(c.text);
    // This must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(nodes) << c.text << ": " << nodes.error().message;
    EXPECT_EQ(*nodes, c.nodes) << c.text;
  }
}

TEST(NodeCatalog, ShapesThatDoNotFit) {
  // These texts are all well-formed JSON, so they get past the syntax check and fail on shape
  // alone. One bad record is enough to refuse the whole catalogue, and the shared message does not
  // say which record it was.
  const char* cases[] = {
      "null",
      "{}",
      R"({"items": []})",
      R"([{"group": "x"}])",                  // no node
      R"([{"node": "a", "sensitive": 1}])",   // a number for a flag
      R"([{"node": "a", "node": "b"}])",      // a key twice
      R"([[]])",                              // an empty record
      R"([["a", "", "", false, false, 1]])",  // six values
      R"({"nodes": [], "nodes": []})",        // nodes twice
      R"([[{"node": "a"}]])",                 // the wrapped list inside a list
  };
  for (const char* text : cases) {
    auto nodes = parse_node_catalog(text);
    ASSERT_FALSE(nodes) << text;
    EXPECT_EQ(nodes.error().message, "data did not match any variant of untagged enum NodeCatalog") << text;
  }
  // Malformed JSON is reported in the reader's own words.
  auto broken = parse_node_catalog("[1,");
  // The text ends inside the array, so it fails as syntax before any shape is tried, and unlike
  // the shape message this one carries a position.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find(" at line 1 column "), std::string::npos) << broken.error().message;
}

TEST(NodeCatalog, ReadsTheFileOrReportsWhyNot) {
  TempTree tree;
  const fs::path folder = tree.make_dir("plugin");
  // With no file, both members stay empty. Callers can tell this from an empty catalogue, where
  // nodes is set but holds no records.
  auto absent = read_permission_nodes(folder);
  EXPECT_FALSE(absent.nodes);
  EXPECT_FALSE(absent.problem);

  tree.write("plugin/permission-nodes.json", "\xEF\xBB\xBF[\"admin.kick\"]");
  // An array of one string is no record; the same node as a one-value array is.
  EXPECT_EQ(read_permission_nodes(folder).problem.value_or(""), kNoShape);
  // The three bytes of the byte-order mark are skipped here, whereas the same mark makes a client
  // manifest unreadable.
  tree.write("plugin/permission-nodes.json", "\xEF\xBB\xBF[[\"admin.kick\"]]");
  auto with_mark = read_permission_nodes(folder);
  ASSERT_TRUE(with_mark.nodes) << with_mark.problem.value_or("");
  EXPECT_EQ(with_mark.nodes->at(0).node, "admin.kick");

  tree.write("plugin/permission-nodes.json", "{\"nodes\": [}");
  auto broken = read_permission_nodes(folder);
  EXPECT_FALSE(broken.nodes);
  // Only the wrapping added around the reader's words is checked, so the syntax message itself may
  // change without breaking this test.
  EXPECT_TRUE(broken.problem.value_or("").starts_with("permission-nodes.json could not be read: ")) << *broken.problem;
  EXPECT_TRUE(broken.problem->ends_with("."));

  // 1 MiB exactly is read; one byte more is the size problem and no records.
  std::string exact = "[" + std::string(1024 * 1024 - 2, ' ') + "]";
  tree.write("plugin/permission-nodes.json", exact);
  auto at_limit = read_permission_nodes(folder);
  ASSERT_TRUE(at_limit.nodes) << at_limit.problem.value_or("");
  tree.write("plugin/permission-nodes.json", exact + " ");
  auto over = read_permission_nodes(folder);
  EXPECT_FALSE(over.nodes);
  EXPECT_EQ(over.problem.value_or(""),
            (folder / "permission-nodes.json").string() + " exceeds the 1048576-byte limit.");

  // The regular file has to go first, since the link takes its name.
  fs::remove(folder / "permission-nodes.json");
  fs::create_directory_symlink(tree.make_dir("elsewhere"), folder / "permission-nodes.json");
  auto linked = read_permission_nodes(folder);
  EXPECT_FALSE(linked.nodes);
  EXPECT_TRUE(linked.problem.value_or("").starts_with("Refusing to update through a linked path: "))
      << linked.problem.value_or("");
}

// ---- Node rules ----

struct Findings {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};

// A null catalog reaches the rules as a null index, which turns off comparison with known nodes.
// An empty catalog still gives an index, so exact entries are then reported as unknown. The index
// is a local that outlives the call using its address, and the findings come back by value.
Findings evaluate(const std::vector<PermissionNode>* catalog, bool is_assignment, size_t limit,
                  const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  Findings findings;
  NodeIndex index;
  if (catalog != nullptr) index = index_permission_nodes(*catalog);
  evaluate_node_rules(catalog != nullptr ? &index : nullptr, RuleListOwner{"Role mod", is_assignment, limit}, allow,
                      deny, findings.problems, findings.warnings);
  return findings;
}

TEST(NodeRules, Grammar) {
  // A segment starts with a lower-case letter or digit, may contain hyphens after that, and holds
  // at most 32 characters: 32 pass here and 33 fail below. A star stands alone or forms the whole
  // last segment after a dot.
  const std::string valid[] = {"admin", "admin.kick", "a1.b-2.3c", "*", "admin.*", "9.x", std::string(32, 'a')};
  for (const std::string& entry : valid) EXPECT_TRUE(is_valid_node_rule(entry)) << entry;
  const std::string long_segment = "admin." + std::string(33, 'a');
  const std::string invalid[] = {"Admin.kick", " admin", "admin ",     ".admin",    "admin.",    "admin..kick",
                                 "*.admin",    "admin*", "admin.**",   "**",        ".*",        "admin.-kick",
                                 "-admin",     "",       long_segment, "admin.*.*", "admin_kick"};
  for (const std::string& entry : invalid) EXPECT_FALSE(is_valid_node_rule(entry)) << entry;
}

TEST(NodeRules, ProblemsAndWarningsInListOrder) {
  // server.stop appears twice with different host-only flags. The later record replaces the
  // earlier one in the index, so granting it gives no warning.
  const std::vector<PermissionNode> catalog = {{"admin.kick", "", "", false, false},
                                               {"server.stop", "", "", false, true},
                                               {"server.stop", "", "", false, false}};
  const std::vector<PermissionNode> hosted = {{"server.stop", "", "", false, true}};
  const std::vector<PermissionNode> empty;
  struct Case {
    const char* name;
    const std::vector<PermissionNode>* catalog;
    bool is_assignment;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
  };
  // Duplicates are counted within one list: two allows and one deny of chat.mute give one
  // duplicate problem, raised at the second allow, but three unknown-node warnings. For "Bad"
  // twice, the order is invalid, duplicate, invalid, and no unknown-node warning follows. Only the
  // allow list of an assignment must name exact nodes, so the same pattern passes as a deny.
  const Case cases[] = {
      {"duplicate and unknown, both reported per occurrence",
       &empty,
       false,
       {"chat.mute", "chat.mute"},
       {"chat.mute"},
       {"Role mod: chat.mute is in the allow list more than once."},
       {"Role mod: Admin does not know chat.mute, so it ignores this entry.",
        "Role mod: Admin does not know chat.mute, so it ignores this entry.",
        "Role mod: Admin does not know chat.mute. The deny entry is kept but matches nothing yet."}},
      {"no catalogue: nothing compared", nullptr, false, {"chat.mute"}, {"x.y"}, {}, {}},
      {"invalid entry stops there",
       &catalog,
       false,
       {"Bad", "Bad"},
       {},
       {"Role mod: \"Bad\" is not a permission node or pattern.", "Role mod: Bad is in the allow list more than once.",
        "Role mod: \"Bad\" is not a permission node or pattern."},
       {}},
      {"assignment grants name exact nodes",
       &catalog,
       true,
       {"admin.*"},
       {"admin.*"},
       {"Role mod: extra allow entries must name exact nodes, not \"admin.*\"."},
       {}},
      {"role patterns are never compared", &empty, false, {"*", "admin.*"}, {"chat.*"}, {}, {}},
      {"host-only: the last record decides", &catalog, false, {"server.stop"}, {}, {}, {}},
      {"host-only grant warns, a deny does not",
       &hosted,
       true,
       {"server.stop"},
       {"server.stop"},
       {},
       {"Role mod: server.stop is a host-only tool and can't be granted."}},
  };
  for (const Case& c : cases) {
    Findings findings = evaluate(c.catalog, c.is_assignment, 128, c.allow, c.deny);
    EXPECT_EQ(findings.problems, c.problems) << c.name;
    EXPECT_EQ(findings.warnings, c.warnings) << c.name;
  }
}

TEST(NodeRules, EntryLimitsCountEveryEntryAndStillCheckThem) {
  std::vector<std::string> entries;
  // n0 to n127 are distinct and valid, so reaching the limit of 128 exactly gives no problem.
  for (int i = 0; i < 128; ++i) entries.push_back("n" + std::to_string(i));
  EXPECT_TRUE(evaluate(nullptr, false, 128, entries, {}).problems.empty());
  // The 129th entry is also malformed. The count is reported first, and the entry past the limit
  // is still checked.
  entries.push_back("Bad");
  EXPECT_EQ(evaluate(nullptr, false, 128, entries, {}).problems,
            (std::vector<std::string>{"Role mod has 129 allow entries; the limit is 128.",
                                      "Role mod: \"Bad\" is not a permission node or pattern."}));
  // The limit comes from the caller, and the deny list is counted on its own: n0 to n16 are 17
  // entries against 16, with an empty allow list.
  std::vector<std::string> seventeen(entries.begin(), entries.begin() + 17);
  EXPECT_EQ(evaluate(nullptr, true, 16, {}, seventeen).problems,
            (std::vector<std::string>{"Role mod has 17 deny entries; the limit is 16."}));
}

}  // namespace
}  // namespace kestrine::staff
