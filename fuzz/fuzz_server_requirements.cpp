// Feeds arbitrary text to parse_server_requirements. A document that is accepted must come back
// unchanged through its own answer, and fit its limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_record.h"
#include "community/server_requirements.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = community::parse_server_requirements(text);
  if (!document) return 0;
  check(!document->packages.empty() && document->packages.size() <= 128);
  check(community::format_server_requirements(*document).size() <= 65535);
  auto again = community::parse_server_requirements(json::to_text(*document));
  check(again.has_value() && *again == *document);
  return 0;
}
