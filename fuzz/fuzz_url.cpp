// Feeds arbitrary text to the URL parser: alone, and as a target resolved against a base (the
// text up to the first newline is the base). Whatever parses must serialise to a text that parses
// back to itself, because allow-lists check that text and the HTTP client requests it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_round_trip(const kestrine::Url& url) {
  std::string href = url.href();
  auto again = kestrine::parse_url(href);
  check(again.has_value());
  check(again->href() == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = kestrine::parse_url(text)) check_round_trip(*url);
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto base = kestrine::parse_url(text.substr(0, newline));
  if (!base) return 0;
  if (auto url = kestrine::parse_url(text.substr(newline + 1), &*base)) check_round_trip(*url);
  return 0;
}
