/*
 * Checks the matching that decides whether a path or URL falls within a pattern, mostly as tables
 * of input and expected verdict. Folder names are passed through glob_escape before wildcards are
 * added, so that glob_matches and literal_prefix take their special characters literally. Absolute
 * paths are normalised by text alone, and URLs are parsed and serialised before they are compared.
 */
#include "shell/scope_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrine::shell {
namespace {

struct GlobCase {
  std::string pattern;
  std::string path;
  bool matches;
};

TEST(GlobMatches, PatternsAgainstPaths) {
  // Escaping puts each special character in a set of its own: this root becomes "/games/Sons
  // [[]old[]]" and the next "/games/a[*]b[?]".
  const std::string old_root = glob_escape("/games/Sons [old]");
  const std::string star_root = glob_escape("/games/a*b?");
  const GlobCase cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/c", false},
      {"/a/b", "/a/B", false},
      // "**" is any number of levels, none included.
      {"/a/**", "/a", true},
      {"/a/**", "/a/b/c/d", true},
      {"/a/**", "/ab", false},
      {"/a/**/c", "/a/c", true},
      {"/a/**/c", "/a/x/y/c", true},
      {"/a/**/c", "/a/x/y/d", false},
      {"/**", "/anything/at/all", true},
      // '*' stays within one name.
      {"/a/*", "/a/b", true},
      {"/a/*", "/a", false},
      {"/a/*", "/a/b/c", false},
      {"/a/*.txt", "/a/notes.txt", true},
      {"/a/*.txt", "/a/notes.txt.bak", false},
      {"/a/b*", "/a/b", true},
      // '?' is one character, a multi-byte one included.
      {"/a/?", "/a/\xc3\xa9", true},
      {"/a/?", "/a/ab", false},
      {"/a/?", "/a/", false},
      // Sets.
      {"/a/[xy]", "/a/y", true},
      {"/a/[xy]", "/a/z", false},
      {"/a/[]]", "/a/]", true},
      {"/a/[", "/a/[", true},  // an unclosed '[' is itself
      // Escaped roots match literally: the unescaped "[old]" would take one of o, l, d.
      {old_root, "/games/Sons [old]", true},
      {old_root + "/**", "/games/Sons [old]/Mods/x.dll", true},
      {old_root + "/**", "/games/Sons o/Mods/x.dll", false},
      {old_root + "/**", "/games/Sons d", false},
      {star_root + "/**", "/games/a*b?/x", true},
      {star_root + "/**", "/games/aXXbY/x", false},
      {star_root + "/**", "/games/a*bY/x", false},
  };
  for (const GlobCase& c : cases) {
    // The message carries pattern and path, since all rows fail on this same line.
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << c.pattern << " against " << c.path;
  }
}

TEST(GlobEscape, EnclosesEveryWildcardCharacter) {
  EXPECT_EQ(glob_escape("D:\\Games [old]\\Sons of the Forest"), "D:\\Games [[]old[]]\\Sons of the Forest");
  EXPECT_EQ(glob_escape("a*b?c"), "a[*]b[?]c");
  EXPECT_EQ(glob_escape("/plain/path"), "/plain/path");
}

TEST(LiteralPrefix, SplitsBeforeTheFirstWildcardComponent) {
  // The escaped part is "/g/[[]x[]][*]". Its one-character sets count as literal text and come
  // back unescaped in the prefix, so the split falls at "*.txt", the first real wildcard.
  auto prefix = literal_prefix(glob_escape("/g/[x]*") + "/data/*.txt");
  EXPECT_EQ(prefix.literal, "/g/[x]*/data");
  EXPECT_EQ(prefix.rest, "*.txt");
  prefix = literal_prefix("/a/b/**");
  EXPECT_EQ(prefix.literal, "/a/b");
  EXPECT_EQ(prefix.rest, "**");
  // Without a wildcard the whole pattern is the prefix and nothing is left to match.
  prefix = literal_prefix("/a/b");
  EXPECT_EQ(prefix.literal, "/a/b");
  EXPECT_EQ(prefix.rest, "");
}

TEST(NormalizeAbsolutePath, DotDotNeverLeavesTheRoot) {
  // A ".." at the root has nothing to remove and is dropped, while "..b" and "..." are ordinary
  // names. Relative and empty paths give no result. The NUL case needs its explicit length of 4,
  // or the string would end at "/a" and be accepted.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/./b//c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/a/../../../..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"/", "/"},
      {"/a/..b/...", "/a/..b/..."},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"./a", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& [path, normal] : cases) EXPECT_EQ(normalize_absolute_path(path), normal) << path;
}

struct UrlCase {
  std::string url;
  bool matches;
};

TEST(UrlMatches, WholeHostPattern) {
  // The serialised form settles most rows: the host is lower-cased, the default port 443
  // disappears, and a bare host gains the "/" that the pattern requires. A backslash counts as a
  // slash in https URLs, so "evil.test\@api.catalog.test" has the host evil.test.
  const std::string pattern = "https://api.catalog.test/*";
  const UrlCase cases[] = {
      {"https://api.catalog.test/api/mods?page=2", true},
      {"https://API.Catalog.TEST/api/mods", true},
      {"https://api.catalog.test", true},
      {"https://api.catalog.test:443/api", true},
      {"https://api.catalog.test:8443/api", false},
      {"http://api.catalog.test/api", false},
      {"https://api.catalog.test.evil.test/api", false},
      {"https://evil.test/api.catalog.test/", false},
      {"https://evil.test\\@api.catalog.test/", false},
      // Judged by the serialised URL, which is what gets requested: "https://api.catalog.test/a%20b"
      // and "https://api.catalog.test/api".
      {"https://api.catalog.test/a b", true},
      {"https:api.catalog.test/api", true},
      {"https:evil.test/api.catalog.test/", false},
      {"not a url", false},
  };
  for (const UrlCase& c : cases) EXPECT_EQ(url_matches(pattern, c.url), c.matches) << c.url;
}

TEST(UrlMatches, PathPatternAfterDotSegmentsAreResolved) {
  // Here '*' also crosses slashes, unlike in glob_matches, so "1.2/loader.zip" matches. Dot
  // segments are resolved first, with "%2e%2E" read as ".." and backslashes as slashes:
  // "loader/../../secret" becomes "/secret" and falls outside. Dots in the query are not path
  // segments and change nothing.
  const std::string pattern = "https://releases.test/releases/loader/*";
  const UrlCase cases[] = {
      {"https://releases.test/releases/loader/manifest.json", true},
      {"https://releases.test/releases/loader/1.2/loader.zip", true},
      {"https://releases.test/releases/loader/x?next=../../secret", true},
      {"https://releases.test/releases/loader", false},
      {"https://releases.test/releases/other/x", false},
      {"https://releases.test/releases/loader/../../secret", false},
      {"https://releases.test/releases/loader/%2e%2E/x", false},
      {"https://releases.test/releases/loader\\..\\..\\x", false},
      {"https://releases.test/releases/./loader/x", true},
  };
  for (const UrlCase& c : cases) EXPECT_EQ(url_matches(pattern, c.url), c.matches) << c.url;
}

}  // namespace
}  // namespace kestrine::shell
