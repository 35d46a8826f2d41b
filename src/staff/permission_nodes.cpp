/*
 * Reads the plug-in's node catalogue in two layers: read_permission_nodes fetches the bytes and
 * turns a failure into text, and parse_node_catalog turns the text into nodes. The parser first
 * makes sure the text is JSON at all, then tries a bare array, then an object that wraps it. Both
 * shapes end in the same vector, so a caller can't tell which one the file used.
 */
#include "staff/permission_nodes.h"

#include <fmt/format.h>

#include "base/safe_fs.h"
#include "base/text.h"

namespace kestrine::staff {

namespace fs = std::filesystem;
using json::field;

// The argument only selects the overload; its value is not read. The descriptor is a
// function-local static, built on the first call, so the returned reference stays valid
// afterwards.
const json::RecordDesc<PermissionNode>& json_record(const PermissionNode&) {
  static const json::RecordDesc<PermissionNode> desc{
      "PermissionNode",
      {field("node", &PermissionNode::node), field("group", &PermissionNode::group).optional().optional_in_array(),
       field("description", &PermissionNode::description).optional().optional_in_array(),
       field("sensitive", &PermissionNode::sensitive).optional().optional_in_array(),
       field("hostOnly", &PermissionNode::host_only).optional().optional_in_array()},
      json::UnknownKeys::Ignore};
  return desc;
}

namespace {

constexpr std::string_view kNoShapeFits = "data did not match any variant of untagged enum NodeCatalog";

// The wrapped shape: an object whose `nodes` member holds the list. Only an object qualifies, so a
// top-level array is always read as the list itself.
struct WrappedCatalog {
  std::vector<PermissionNode> nodes;
};

const json::RecordDesc<WrappedCatalog>& json_record(const WrappedCatalog&) {
  static const json::RecordDesc<WrappedCatalog> desc{
      "WrappedCatalog", {field("nodes", &WrappedCatalog::nodes)}, json::UnknownKeys::Ignore};
  return desc;
}

Result<WrappedCatalog> read_wrapped(std::string_view text) {
  json::TextSource source(text);
  KS_TRY_ASSIGN(kind, source.peek());
  if (kind != json::Kind::Object) return fail(std::string(kNoShapeFits));
  WrappedCatalog wrapped;
  KS_TRY(json::read_record_object(source, json_record(wrapped), wrapped));
  KS_TRY(source.finish());
  return wrapped;
}

}  // namespace

Result<std::vector<PermissionNode>> parse_node_catalog(std::string_view text) {
  // Malformed JSON is reported in the reader's own words; only then are the shapes tried.
  KS_TRY(json::parse(text));
  // The error of a failed attempt is dropped. An array with one bad node therefore fails here, is
  // refused by read_wrapped for not being an object, and ends in the general message without a
  // position.
  if (auto list = json::from_text<std::vector<PermissionNode>>(text)) return std::move(*list);
  if (auto wrapped = read_wrapped(text)) return std::move(wrapped->nodes);
  return fail(std::string(kNoShapeFits));
}

NodeCatalogRead read_permission_nodes(const fs::path& plugin_folder) {
  auto bytes = read_optional_target(plugin_folder, std::string(kPermissionNodesFileName), kPermissionNodesByteLimit);
  if (!bytes) return {std::nullopt, std::move(bytes.error().message)};
  // The outer result tells a failed read, the inner optional an absent file. Absence returns
  // neither nodes nor a problem, so the caller can tell it from an unusable file.
  if (!*bytes) return {};
  auto nodes = parse_node_catalog(strip_utf8_byte_order_mark(**bytes));
  if (!nodes) {
    return {std::nullopt, fmt::format("permission-nodes.json could not be read: {}.", nodes.error().message)};
  }
  return {std::move(*nodes), std::nullopt};
}

}  // namespace kestrine::staff
