// Feeds arbitrary bytes to the VDF reader. Whatever it reads must write back (quoted, escaped) to a
// text that reads to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "platform/vdf.h"

namespace {

using kestrine::platform::VdfBlock;
using kestrine::platform::VdfEntry;

void check(bool condition) {
  if (!condition) std::abort();
}

// Escapes backslash, quote, newline and carriage return; other bytes pass through as they are. A
// raw quote would end the string early, so a"b is written as "a\"b".
void quote(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

// Recurses into nested blocks, and only those get braces, since the outermost block is the
// document itself. Key a holding b with the text c gives "a" {, then "b" "c", then }, each on its
// own line.
void write(std::string& out, const VdfBlock& block) {
  for (const VdfEntry& entry : block.entries) {
    quote(out, entry.key);
    out.push_back(' ');
    if (const auto* text = std::get_if<std::string>(&entry.value)) {
      quote(out, *text);
    } else {
      out += "{\n";
      write(out, std::get<VdfBlock>(entry.value));
      out += "}";
    }
    out.push_back('\n');
  }
}

// Order counts: the same entries in a different order compare as different.
bool same(const VdfBlock& a, const VdfBlock& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const VdfEntry& x = a.entries[i];
    const VdfEntry& y = b.entries[i];
    // Matching the variant index first keeps the std::get calls below from throwing on a different
    // alternative.
    if (x.key != y.key || x.value.index() != y.value.index()) return false;
    if (const auto* text = std::get_if<std::string>(&x.value)) {
      if (*text != std::get<std::string>(y.value)) return false;
    } else if (!same(std::get<VdfBlock>(x.value), std::get<VdfBlock>(y.value))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = kestrine::platform::parse_vdf(text);
  if (!document) return 0;
  std::string written;
  write(written, *document);
  auto again = kestrine::platform::parse_vdf(written);
  // has_value() comes first, so a failed second read aborts before again is dereferenced.
  check(again.has_value() && same(*again, *document));
  return 0;
}
