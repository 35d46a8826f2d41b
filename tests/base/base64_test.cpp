#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestrine {
namespace {

constexpr auto Standard = Base64Alphabet::Standard;
constexpr auto UrlSafe = Base64Alphabet::UrlSafe;
constexpr auto Padded = Base64Padding::Canonical;
constexpr auto Unpadded = Base64Padding::None;

TEST(Base64Test, EncodesTheRfcVectorsInBothAlphabetsAndPaddings) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes, Standard, Padded), text);
    std::string unpadded = text.substr(0, text.find('='));
    EXPECT_EQ(base64_encode(bytes, Standard, Unpadded), unpadded);
    EXPECT_EQ(base64_decode(text, Standard, Padded), bytes) << text;
    EXPECT_EQ(base64_decode(unpadded, Standard, Unpadded), bytes) << unpadded;
  }
  // The two alphabets differ in their last two characters.
  EXPECT_EQ(base64_encode("\xfb\xff", Standard, Padded), "+/8=");
  EXPECT_EQ(base64_encode("\xfb\xff", UrlSafe, Padded), "-_8=");
}

TEST(Base64Test, DecodingRefusesAnythingAnEncoderWouldNotWrite) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
  };
  const Case refused[] = {
      {"Zg", Standard, Padded},        // padding missing
      {"Zg=", Standard, Padded},       // padding short
      {"Zg===", Standard, Padded},     // too much padding
      {"Zm8=Zm8=", Standard, Padded},  // padding inside
      {"Zg==", Standard, Unpadded},    // padding where none may be
      {"Z", Standard, Unpadded},       // one character cannot end a group
      {"Zh==", Standard, Padded},      // leftover bits not zero
      {"Zm9=", Standard, Padded},
      {"Zh", Standard, Unpadded},
      {"-_8=", Standard, Padded},      // the other alphabet
      {"+/8=", UrlSafe, Padded},
      {"Zm9v YmFy", Standard, Padded}, // blanks
      {"Zm9v\n", Standard, Padded},
      {"====", Standard, Padded},
  };
  for (const auto& c : refused) EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), std::nullopt) << c.text;
  EXPECT_EQ(base64_decode("-_8", UrlSafe, Unpadded), "\xfb\xff");
}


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
