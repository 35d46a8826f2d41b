// Feeds arbitrary bytes to the two readers of native package text from downloaded archives: the
// manifest reader and the pack descriptor reader. Whatever either accepts must satisfy its own
// rules again and survive a write and a read unchanged; whatever it refuses is one sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_record.h"
#include "native_formats/native_manifest.h"
#include "native_formats/native_pack.h"
#include "native_formats/native_text_rules.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrine;
  using namespace kestrine::native_packages;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto manifest = read_native_manifest(bytes);
  if (!manifest) {
    check(!manifest.error().message.empty());
  } else {
    check(check_native_id(manifest->id) && check_native_version(manifest->version) &&
          check_native_package_name(manifest->name));
    auto assembly = check_native_package_path(manifest->assembly_path);
    check(assembly && *assembly == manifest->assembly_path);
    check(manifest->dependencies.size() <= kNativeDependencyLimit);
    for (const NativeDependency& dependency : manifest->dependencies) {
      check(check_native_id(dependency.id) && check_native_version(dependency.version));
    }
  }

  auto pack = read_native_pack_document(bytes);
  if (!pack) {
    check(!pack.error().message.empty());
    return 0;
  }
  check(!pack->packages.empty() && pack->packages.size() <= kNativePackMaxPackages);
  auto again = validate_native_pack_document(*pack);
  check(again && *again == *pack);
  for (json::WriteStyle style : {json::kCompact, json::kPretty}) {
    auto reread = read_native_pack_document(json::to_text(*pack, style));
    check(reread && *reread == *pack);
  }
  return 0;
}
