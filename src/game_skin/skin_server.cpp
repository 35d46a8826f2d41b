/*
 * Maps a request path to one of three fixed cache files and its content type. The cleaned name
 * must equal a table entry exactly, and the entry, not the request's text, is joined to the cache
 * folder.
 */
#include "game_skin/skin_server.h"

#include <array>
#include <limits>
#include <utility>

#include "game_skin/skin_cache.h"

namespace kestrine::game_skin {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kServedFiles = {{
    {kFrameMaskName, "image/png"},
    {kBackdropName, "image/png"},
    {kFontName, "font/ttf"},
}};

}  // namespace

std::string requested_skin_name(std::string_view request_path) {
  // Without '?' or '#' the search gives npos and the whole path is kept; "/roboto.ttf?v=1" ends as
  // "roboto.ttf".
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  return std::string(request_path);
}

SkinFileAnswer skin_file_answer(const std::optional<std::filesystem::path>& cache_folder, std::string_view request_path) {
  if (!cache_folder) return {};
  const std::string name = requested_skin_name(request_path);
  for (const auto& [served, content_type] : kServedFiles) {
    if (name != served) continue;
    auto bytes = read_cache_file(*cache_folder / served, std::numeric_limits<uint64_t>::max());
    if (!bytes) return {};
    return SkinFileAnswer{200, std::string(content_type), std::move(*bytes)};
  }
  return {};
}

}  // namespace kestrine::game_skin
