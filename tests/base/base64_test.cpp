#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestrine {
namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  // RFC 4648, section 10, and bytes that use the last two characters of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf\0", 4), "+/+/AA=="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << text;
}

// Long inputs are encoded in blocks; the seams must not show.
TEST(Base64, LongInputsEncodeAsOneText) {
  std::string bytes;
  for (size_t i = 0; i < 3 * 64 * 1024 * 2 + 2; ++i) bytes.push_back(static_cast<char>(i * 31 % 251));
  const std::string text = base64_encode(bytes);
  ASSERT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(text.substr(0, 4 * 100'000), base64_encode(bytes.substr(0, 3 * 100'000)));
  EXPECT_EQ(text.substr(4 * 100'000), base64_encode(bytes.substr(3 * 100'000)));
  EXPECT_EQ(text.substr(text.size() - 4), base64_encode(bytes.substr(bytes.size() - 2)));
}

}  // namespace
}  // namespace kestrine
