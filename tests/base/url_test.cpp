#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrine {
namespace {

struct SerialiseCase {
  const char* input;
  const char* href;  // nullptr: not a valid URL
};

// Allow-lists compare these texts, so every rewrite that could move an address across a prefix
// boundary is here: case, default ports, dot segments, backslashes, userinfo, encodings.
TEST(UrlTest, SerialisesTheWayTheStandardDoes) {
  const SerialiseCase cases[] = {
      {"HTTPS://WWW.Example.COM:443/a/./b/../c", "https://www.example.com/a/c"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"https://example.com:0443/", "https://example.com/"},
      {"https://example.com", "https://example.com/"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"  https://example.com/\t a\n", "https://example.com/%20a"},
      {"https://github.com\\@evil.example/", "https://github.com/@evil.example/"},
      {"https://user:pa ss@Example.com/", "https://user:pa%20ss@example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"https://example.com/%2e%2E/x", "https://example.com/x"},
      {"https://example.com/a/%2e", "https://example.com/a/"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://example.com/../../x", "https://example.com/x"},
      {"https://example.com/a%2fb", "https://example.com/a%2fb"},
      {"https://EXAMPLE.com?q=a b'#f g", "https://example.com/?q=a%20b%27#f%20g"},
      {"https://example.com/{x}`|", "https://example.com/%7Bx%7D%60|"},
      {"https://example.com/a^b?c^d", "https://example.com/a%5Eb?c^d"},
      {"mailto:a b ?q", "mailto:a b%20?q"},
      {"mailto:a  #f", "mailto:a %20#f"},
      {"https://XN--A.example/", "https://xn--a.example/"},
      {"https://xn--abc-.Example/", "https://xn--abc-.example/"},
      {"https://xn--ls8h.example/", "https://xn--ls8h.example/"},
      // An ASCII name UTS #46 would refuse: the label decodes to a disallowed character.
      {"https://xn--a-ecp.example/", "https://xn--a-ecp.example/"},
      {"https://a.b.c.XN--pokxncvks/", "https://a.b.c.xn--pokxncvks/"},
      {"https://example.com/\xC3\xA9", "https://example.com/%C3%A9"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://127.0.0.1./", "https://127.0.0.1/"},
      {"https://[0:0::1]:443/", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"foo://Host/x", "foo://Host/x"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"file:///C|/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"", nullptr},
      {"not a url", nullptr},
      {"//example.com/x", nullptr},
      {"https://", nullptr},
      {"https://@example.com/", "https://example.com/"},
      {"https://user@/x", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://ex%00ample/", nullptr},
      {"https://example.com:99999/", nullptr},
      {"https://example.com:8x/", nullptr},
      {"https://999.1.1.1/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[::1%25eth0]/", nullptr},
      {"https://\xEF\xBF\xBD.example/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url) << c.input << " gave " << url->href();
    } else {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
      // A serialised URL reads back as itself: the client requests what was checked.
      auto again = parse_url(url->href());
      ASSERT_TRUE(again) << c.href;
      EXPECT_EQ(again->href(), c.href);
    }
  }
}

TEST(UrlTest, GivesTheHostAndPortApart) {
  auto url = parse_url("https://Files.Example:8443/a?b#c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "files.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path(), "/a");
  EXPECT_EQ(url->query, "b");
  EXPECT_EQ(url->fragment, "c");
  EXPECT_FALSE(parse_url("mailto:x@example.com")->host);
}

TEST(UrlTest, ResolvesRedirectTargetsAgainstTheirBase) {
  auto base = parse_url("https://a.example/dir/file?x#y");
  ASSERT_TRUE(base);
  const SerialiseCase cases[] = {
      {"../up", "https://a.example/up"},
      {"sibling", "https://a.example/dir/sibling"},
      {"//b.example/p", "https://b.example/p"},
      {"\\\\c.example\\z", "https://c.example/z"},
      {"/abs/./x", "https://a.example/abs/x"},
      {"?q", "https://a.example/dir/file?q"},
      {"#f", "https://a.example/dir/file?x#f"},
      {"", "https://a.example/dir/file?x"},
      {"https:rel", "https://a.example/dir/rel"},
      {"http://d.example", "http://d.example/"},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input, &*base);
    if (c.href == nullptr) {
      EXPECT_FALSE(url) << c.input;
    } else {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

}  // namespace
}  // namespace kestrine

namespace kestrine {
namespace {

TEST(FormEncodingTest, SerialisesAsFormsAreSent) {
  EXPECT_EQ(form_urlencode({{"scope", "openid public"}, {"redirect_uri", "kestrine://oauth/nexus/callback"}}),
            "scope=openid+public&redirect_uri=kestrine%3A%2F%2Foauth%2Fnexus%2Fcallback");
  EXPECT_EQ(form_urlencode({{"keep", "AZaz09*-._"}, {"escape", "~!+&=%\xc3\xa9"}, {"", ""}}),
            "keep=AZaz09*-._&escape=%7E%21%2B%26%3D%25%C3%A9&=");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(PathSegmentEncodingTest, ATextStaysOneSegmentAndReadsBackAsItself) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {"50%", "50%25"},
      {"%2e%2E", "%252e%252E"},
      {"q?x#y", "q%3Fx%23y"},
      {"sp ace\"<>`{}^", "sp%20ace%22%3C%3E%60%7B%7D%5E"},
      {"\x01\x7f\xc3\xa9", "%01%7F%C3%A9"},
      {"keep:@!$&'()*+,;=~-._|[]", "keep:@!$&'()*+,;=~-._|[]"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(encode_path_segment(text), encoded) << text;
    // The URL parser sees one segment and leaves its text as it is.
    auto url = parse_url("https://h.test/v3/" + encoded + "/dependencies");
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->segments, (std::vector<std::string>{"v3", encoded, "dependencies"})) << text;
  }
}

TEST(FormEncodingTest, ParsesQueriesAndBodies) {
  const std::pair<std::string, FormPairs> cases[] = {
      {"code=a%2Bb&state=x+y", {{"code", "a+b"}, {"state", "x y"}}},
      {"&&a&=b&c=d=e&", {{"a", ""}, {"", "b"}, {"c", "d=e"}}},
      {"a=%zz%4&b=%41", {{"a", "%zz%4"}, {"b", "A"}}},
      {"bad=%FF", {{"bad", "\xef\xbf\xbd"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"", {}},
  };
  for (const auto& [text, pairs] : cases) EXPECT_EQ(parse_form_urlencoded(text), pairs) << text;
}

}  // namespace
}  // namespace kestrine
