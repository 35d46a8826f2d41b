// Feeds arbitrary text to the readers of the mod site's catalogue and dependency answers, and to
// the path-segment encoding of the version identifiers they carry. A catalogue page must hold a
// list of mods; the dependency search must end however deep the answer; an encoded identifier
// other than a dot segment must stay one path segment that the URL parser leaves as it is.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/url.h"
#include "nexus/catalog_sync.h"
#include "nexus/file_dependencies.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrine;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto body = json::parse(text)) {
    if (const json::Object* object = body->as_object()) (void)nexus::has_dependency_list(*object, 0);
    if (auto page = nexus::read_catalog_page(nexus::JsonAnswer{std::move(*body), {}})) check(page->mods.is_array());
  }

  // Dot segments are refused before they are ever encoded.
  if (nexus::is_dot_segment(text)) return 0;
  std::string segment = encode_path_segment(text);
  auto url = parse_url("https://api.test/v3/" + segment + "/dependencies");
  check(url && url->segments.size() == 3 && url->segments[1] == segment);
  return 0;
}
