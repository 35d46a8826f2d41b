// Feeds arbitrary bytes to the community directory's answer readers. Whatever reads must validate
// without crashing, and what passes must write to a text that reads back and writes the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "community/directory_records.h"

namespace {

using namespace kestrine::community;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void round_trip(const T& record) {
  std::string written = kestrine::json::to_text(record);
  auto again = kestrine::json::from_text<T>(written);
  check(again.has_value());
  check(kestrine::json::to_text(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kRequested = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";
  if (auto list = kestrine::json::from_text<ServerList>(text)) {
    if (validate_server_list(*list)) round_trip(*list);
  }
  if (auto detail = kestrine::json::from_text<ServerDetail>(text)) {
    if (auto server = validate_server_detail(*detail, kRequested)) {
      check(validate_community_server(*server).has_value());
      round_trip(*server);
    }
  }
  if (auto history = kestrine::json::from_text<ServerHistory>(text)) {
    if (validate_server_history(*history, kRequested)) round_trip(*history);
  }
  if (auto server = kestrine::json::from_text<CommunityServer>(text)) {
    if (validate_community_server(*server)) round_trip(*server);
  }
  return 0;
}
