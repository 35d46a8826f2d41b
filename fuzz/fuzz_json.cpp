// Feeds arbitrary bytes to the JSON reader: generic parsing, records from text and from a value.
// Whatever parses must write and parse back to the same value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace {

using namespace kestrine::json;

// Nests through children, so the record reader and writer have to recurse; the other fields cover
// a string, an optional, three integer types, a flag and a string list.
struct Item {
  std::string id;
  std::optional<std::string> note;
  uint32_t rank = 0;
  uint64_t size = 0;
  int64_t offset = 0;
  bool flag = false;
  std::vector<Item> children;
  std::vector<std::string> tags;
};

// Built once, on the first call, and shared after that; the unnamed argument only selects the
// overload by its type. The id field alone is not marked optional.
const RecordDesc<Item>& json_record(const Item&) {
  static const RecordDesc<Item> desc{
      "Item",
      {field("id", &Item::id), field("note", &Item::note).optional().optional_in_array(),
       field("rank", &Item::rank).optional().optional_in_array(),
       field("size", &Item::size).optional().optional_in_array(),
       field("offset", &Item::offset).optional().optional_in_array(),
       field("flag", &Item::flag).optional().optional_in_array(),
       field("children", &Item::children).optional().optional_in_array(),
       field("tags", &Item::tags).optional().optional_in_array()}};
  return desc;
}

void check(bool condition) {
  // abort() still fires in builds with NDEBUG, where assert would vanish.
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = parse(text);
  if (value) {
    for (WriteStyle style : {kCompact, kPretty, WriteStyle{Layout::Pretty, Escaping::Ascii, true}}) {
      auto again = parse(write(*value, style));
      check(again.has_value() && *again == *value);
    }
    // Valid JSON need not fit Item, so a failed conversion is skipped and does not count as an
    // error.
    auto from_parsed = from_value<Item>(*value);
    if (from_parsed) check(parse(to_text(*from_parsed)).has_value());
  }
  (void)parse(text, {DuplicateKeys::Refuse});

  auto item = from_text<Item>(text);
  if (item) {
    auto again = from_text<Item>(to_text(*item, kPretty));
    // Item has no operator==, so the two records are compared by their written text.
    check(again.has_value() && to_text(*again) == to_text(*item));
  }
  return 0;
}
