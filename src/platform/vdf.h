// A strict reader of Valve's KeyValues text ("VDF"), the format of the Steam client's own files.
//
// The text is a list of entries; an entry is a quoted key followed by a quoted value or by a
// block of entries in braces. Only quoted tokens, braces and the whitespace space, tab, carriage
// return and line feed may appear. Escapes inside quotes: \\ \" \n \t \r; a raw line break or
// other control character inside quotes is refused, and so is text that is not UTF-8. Keys may
// repeat; lookups take the first. Errors carry " at line L column C".
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kestrine::platform {

struct VdfEntry;

struct VdfBlock {
  std::vector<VdfEntry> entries;

  // The first entry whose key equals `key` ignoring ASCII case, as Steam compares keys; or null.
  const VdfEntry* find(std::string_view key) const;
  // The value of find(key) when it is a block, or when it is text; else null.
  const VdfBlock* find_block(std::string_view key) const;
  const std::string* find_text(std::string_view key) const;
};

struct VdfEntry {
  std::string key;
  std::variant<std::string, VdfBlock> value;
};

// Blocks inside one another beyond this depth are refused (they would only come from a fault).
inline constexpr int kVdfMaxDepth = 64;

Result<VdfBlock> parse_vdf(std::string_view text);

}  // namespace kestrine::platform
