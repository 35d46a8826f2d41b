/*
 * Runs the page's path operations by name and returns their results as JSON. One table gives both
 * the test whether a name is known and the function to run, so the two cannot disagree. The
 * function found reads its arguments through PluginArgs, then works on the text of the path; the
 * application's identifier is handed to every operation, though only those that start from a known
 * folder use it.
 */
#include "shell/path_operations.h"

#include <fmt/format.h>

#include "shell/user_folders.h"

namespace kestrine::shell {

namespace fs = std::filesystem;

namespace {

// Lexically normal, without a trailing separator except for the root; "." for nothing.
std::string normal_text(const fs::path& path) {
  // Normalizing works on the text alone, so ".." drops the name before it even where that name is
  // a link. It can leave a separator at the end: "a/b/.." becomes "a/", which the loop cuts to
  // "a".
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text.empty() ? "." : text;
}

// A path ending in "/" has an empty last name, and its parent is the same folder without the
// slash. Cutting the slash first makes "/a/b/" answer like "/a/b". Unlike normal_text, this keeps
// "." and ".." and leaves an empty text empty.
std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

Result<json::Value> resolve_directory(const PluginArgs& args, std::string_view identifier) {
  KS_TRY_ASSIGN(name, args.text("directory"));
  KS_TRY_ASSIGN(folder, known_folder(name, identifier));
  return json::Value(folder.native());
}

Result<json::Value> resolve(const PluginArgs& args, std::string_view identifier) {
  KS_TRY_ASSIGN(name, args.text("directory"));
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(folder, known_folder(name, identifier));
  // An absolute `path` replaces the folder instead of being added to it.
  return json::Value(normal_text(folder / path));
}

Result<json::Value> normalize(const PluginArgs& args, std::string_view) {
  KS_TRY_ASSIGN(path, args.text("path"));
  return json::Value(normal_text(path));
}

Result<json::Value> join(const PluginArgs& args, std::string_view) {
  KS_TRY_ASSIGN(parts, args.texts("paths"));
  fs::path joined;
  // Each absolute part starts the path afresh: "/a", "b", "/c" gives "/c". No parts at all give
  // ".".
  for (const std::string& part : parts) joined /= part;
  return json::Value(normal_text(joined));
}

Result<json::Value> dirname(const PluginArgs& args, std::string_view) {
  KS_TRY_ASSIGN(path, args.text("path"));
  fs::path trimmed = without_trailing_separators(path);
  // A single name such as "a" fails here, as the root does, while "/a" answers "/".
  if (trimmed == "/" || !trimmed.has_parent_path()) {
    return fail(fmt::format("The path {} has no parent folder.", path));
  }
  return json::Value(trimmed.parent_path().native());
}

Result<json::Value> extname(const PluginArgs& args, std::string_view) {
  KS_TRY_ASSIGN(path, args.text("path"));
  fs::path extension = fs::path(without_trailing_separators(path)).extension();
  // The extension still has its dot here, so a size below two covers both no extension, as in
  // ".profile", and the lone dot of "a.".
  if (extension.native().size() < 2) return fail(fmt::format("The path {} has no extension.", path));
  return json::Value(extension.native().substr(1));
}

Result<json::Value> basename(const PluginArgs& args, std::string_view) {
  KS_TRY_ASSIGN(path, args.text("path"));
  KS_TRY_ASSIGN(ext, args.optional_text("ext"));
  std::string name = fs::path(without_trailing_separators(path)).filename().native();
  if (name.empty() || name == "/") return fail(fmt::format("The path {} has no file name.", path));
  // The ending is matched as plain text, dot included: "a.txt" without ".txt" is "a", but without
  // "txt" it is "a.". A name equal to the ending stays whole, so the answer is never empty.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  return json::Value(name);
}

Result<json::Value> is_absolute(const PluginArgs& args, std::string_view) {
  KS_TRY_ASSIGN(path, args.text("path"));
  return json::Value(path.starts_with('/'));
}

using PathOperation = Result<json::Value> (*)(const PluginArgs&, std::string_view);

PathOperation find_path_operation(std::string_view name) {
  static const std::pair<std::string_view, PathOperation> kOperations[] = {
      {"resolve_directory", resolve_directory}, {"resolve", resolve}, {"normalize", normalize},
      {"join", join}, {"dirname", dirname}, {"extname", extname}, {"basename", basename},
      {"is_absolute", is_absolute},
  };
  for (const auto& [known, operation] : kOperations) {
    if (known == name) return operation;
  }
  return nullptr;
}

}  // namespace

Result<fs::path> known_folder(std::string_view name, std::string_view identifier) {
  if (name == "AppData" || name == "AppConfig") return config_home() / identifier;
  if (name == "AppLocalData" || name == "AppCache") return data_home() / identifier;
  if (name == "Home") return home_folder();
  return fail(fmt::format("Unknown folder {}", name));
}

bool is_path_operation(std::string_view operation) { return find_path_operation(operation) != nullptr; }

Result<json::Value> run_path_operation(std::string_view operation, const PluginArgs& args,
                                       std::string_view identifier) {
  PathOperation run = find_path_operation(operation);
  if (run == nullptr) return fail(fmt::format("Command plugin:path|{} not found", operation));
  return run(args, identifier);
}

}  // namespace kestrine::shell
