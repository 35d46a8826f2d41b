#include "game_skin/skin_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "game_skin/skin_cache.h"
#include "platform/unique_fd.h"

namespace kestrine::game_skin {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kServedFiles = {{
    {kFrameMaskName, "image/png"},
    {kBackdropName, "image/png"},
    {kFontName, "font/ttf"},
}};

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::string requested_skin_name(std::string_view request_path) {
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  return std::string(request_path);
}

SkinFileAnswer skin_file_answer(const std::optional<std::filesystem::path>& cache_folder, std::string_view request_path) {
  if (!cache_folder) return {};
  const std::string name = requested_skin_name(request_path);
  for (const auto& [served, content_type] : kServedFiles) {
    if (name != served) continue;
    auto bytes = read_whole_file(*cache_folder / served);
    if (!bytes) return {};
    return SkinFileAnswer{200, std::string(content_type), std::move(*bytes)};
  }
  return {};
}

}  // namespace kestrine::game_skin
