#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "fixtures/temp_tree.h"

namespace kestrine {
namespace {

using testing::TempTree;

// Reference digests computed with `openssl dgst -sha256`.
struct DigestCase {
  const char* name;
  size_t size;
  const char* digest;
};

std::string pattern_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return bytes;
}

TEST(Sha256, EmptyInputHasTheStandardDigest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, RevisionsDifferForLineEnds) {
  EXPECT_NE(sha256_hex("a\n"), sha256_hex("a\r\n"));
  EXPECT_NE(sha256_hex("a"), sha256_hex("a\n"));
}

TEST(Sha256, FilesAroundTheBlockBoundaryMatchTheWholeBufferDigest) {
  TempTree tree;
  for (size_t size : {size_t{0}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 1}}) {
    std::string bytes = pattern_bytes(size);
    auto file = tree.write("f" + std::to_string(size), bytes);
    auto digest = sha256_file(file);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, sha256_hex(bytes)) << size;
    EXPECT_TRUE(is_sha256_hex(*digest));
  }
}

TEST(Sha256, MissingPathAnswersTheSystemText) {
  TempTree tree;
  auto digest = sha256_file(tree.path("missing"));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, "No such file or directory (os error 2)");
}

TEST(Sha256, FolderAnswersTheSystemText) {
  TempTree tree;
  auto digest = sha256_file(tree.make_dir("folder"));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, "Is a directory (os error 21)");
}

TEST(Sha256, DevicesPipesAndNulBytesAreRefusedAtOnce) {
  TempTree tree;
  auto fifo = tree.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {std::filesystem::path("/dev/zero"), fifo,
                                            std::filesystem::path(tree.path("a").string() + std::string(1, '\0') + "b")}) {
    auto digest = sha256_file(path);
    ASSERT_FALSE(digest) << path;
    EXPECT_EQ(digest.error().message, "Invalid argument (os error 22)") << path;
  }
}

}  // namespace
}  // namespace kestrine
