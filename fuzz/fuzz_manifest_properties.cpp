// Feeds arbitrary bytes to the lenient manifest reader of the native mod inventory. Whatever it
// accepts must hold only ASCII-lower-cased keys and valid UTF-8 values; whatever it refuses must
// fail with one of its two sentences.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "installations/native_package_inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto properties = installations::read_manifest_properties(bytes);
  if (!properties) {
    const std::string& message = properties.error().message;
    if (!message.starts_with("Invalid manifest JSON: ") && !message.starts_with("This manifest uses UTF-16")) {
      std::abort();
    }
    return 0;
  }
  for (const auto& [key, value] : *properties) {
    for (char c : key) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!is_valid_utf8(value)) std::abort();
  }
  constexpr std::string_view keys[] = {"id", "Name", "ENTRYTYPE", "dll"};
  auto first = installations::first_manifest_property(*properties, keys);
  auto all = installations::all_manifest_properties(*properties, keys);
  if (first.has_value() != !all.empty() || (first && *first != all.front())) std::abort();
  return 0;
}
