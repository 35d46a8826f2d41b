// What the `gameskin` scheme answers: one of the three skin files from the cache folder, whole, or
// an empty 404. It never builds or changes the cache; the page addresses the files with the skin's
// revision in a query, which is ignored here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine::game_skin {

struct SkinFileAnswer {
  int status = 404;
  std::string content_type;  // empty with 404
  std::string body;
};

// The file name a request path asks for: the path without query or fragment, every leading '/'
// removed, not percent-decoded.
std::string requested_skin_name(std::string_view request_path);

// The answer for a request path; `cache_folder` is none when the application's local folder could
// not be resolved.
SkinFileAnswer skin_file_answer(const std::optional<std::filesystem::path>& cache_folder, std::string_view request_path);

}  // namespace kestrine::game_skin
