// Feeds arbitrary bytes to the readers of the admin plug-in's files and of the client admission
// setting. A policy that reads must encode to pure ASCII that reads back to the same policy (an
// empty note or addedBy left out) and the same bytes, and validation must finish on it; an admission file that reads
// must switch in place.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/text.h"
#include "staff/admin_permissions_state.h"
#include "staff/client_admission.h"
#include "staff/permission_nodes.h"
#include "staff/permissions_document.h"
#include "staff/policy_validation.h"

namespace {

using namespace kestrine;
using namespace kestrine::staff;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto policy = decode_permissions_json(text);
  auto catalog = parse_node_catalog(text);
  if (policy) {
    const std::string encoded = encode_permissions_json(*policy);
    for (char c : encoded) check(static_cast<unsigned char>(c) < 0x80);
    auto again = decode_permissions_json(encoded);
    // The file text leaves out an empty note or addedBy; everything else reads back as it was.
    Policy expected = *policy;
    for (Assignment& assignment : expected.assignments) {
      if (assignment.note == "") assignment.note.reset();
      if (assignment.added_by == "") assignment.added_by.reset();
    }
    check(again.has_value() && *again == expected && encode_permissions_json(*again) == encoded);
    (void)validate_policy(*policy, catalog ? &*catalog : nullptr);
    // The command argument reads the parsed form of the same text.
    auto value = json::parse(text);
    check(value.has_value());
    (void)json::from_value<Policy>(*value);
  }
  (void)json::from_text<AdminStatus>(text);

  const AdmissionConfig config = parse_admission_config(std::string(text));
  if (config.state == AdmissionConfig::State::Configured) {
    check(config.value_start < config.value_end && config.value_end <= size);
    auto switched = admission_config_with(config, !config.enabled);
    check(switched.has_value());
    const AdmissionConfig reread = parse_admission_config(*switched);
    check(reread.state == AdmissionConfig::State::Configured && reread.enabled != config.enabled &&
          reread.value_start == config.value_start);
  }
  return 0;
}
