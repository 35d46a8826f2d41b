/*
 * Checks how embedded page files are served and which addresses count as the page's own. The
 * fixture compresses small files with Brotli, records a decoded size for each and builds a
 * `Context` from them; `serve_page_file` then has to return status, type, body and policy header
 * for a path. The files are added first and the context is built afterwards. A separate table
 * tests `is_page_url`, which needs no files.
 */
#include "shell/page_origin.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace kestrine::shell {
namespace {

// `size` goes in as the room available and comes back as the number of bytes written, so the
// buffer is cut to it. Left uncut, the compressed file would carry trailing zeros.
std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A page origin over a few compressed files, with a policy shaped like the program's.
class PageOrigin : public ::testing::Test {
 protected:
  // The recorded size is the decoded length unless a test passes another one to make the record
  // disagree with the data.
  void add(std::string key, std::string_view bytes, std::optional<std::size_t> size = std::nullopt) {
    keys_.push_back(std::move(key));
    compressed_.push_back(brotli(bytes));
    files_.push_back({keys_.back(), compressed_.back(), size.value_or(bytes.size())});
  }
  // Works from `files_` as it stands, so the tests add their files before they call it.
  Context context() {
    Context c;
    c.security_policy = {{"default-src", {"'self'", "ipc:"}},
                         {"script-src", {"'self'"}},
                         {"object-src", {"'none'"}}};
    c.page_files = EmbeddedFiles(files_);
    c.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    // The index page has an entry without hashes of its own and the other page has one hash, so
    // the tests can tell global hashes from those of a single page.
    c.page_script_hashes["/index.html"] = {};
    c.page_script_hashes["/other.html"] = {"'sha256-OWN='"};
    return c;
  }

  // Deques because adding at the end leaves the existing strings in place. References to earlier
  // keys and data stay valid, whereas a growing vector would move them.
  std::deque<std::string> keys_;
  std::deque<std::string> compressed_;
  std::vector<EmbeddedFile> files_;
};

TEST_F(PageOrigin, ServesEachFileByExactKeyWithItsContentType) {
  add("/index.html", "<!doctype html><p>page</p>");
  add("/assets/index-AbC_12.js", "export const x = 1;");
  add("/assets/index-Zz.css", "body{}");
  add("/kestrine-mark.svg", "<svg/>");
  // An extension without a type of its own falls back to "application/octet-stream". The explicit
  // length of 3 keeps the leading zero byte from ending the string.
  add("/assets/data.bin", std::string("\0\1\2", 3));
  Context c = context();

  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/index.html", 200, "text/html", "<!doctype html><p>page</p>"},
      {"/assets/index-AbC_12.js", 200, "text/javascript", "export const x = 1;"},
      {"/assets/index-Zz.css", 200, "text/css", "body{}"},
      {"/kestrine-mark.svg", 200, "image/svg+xml", "<svg/>"},
      {"/assets/data.bin", 200, "application/octet-stream", std::string("\0\1\2", 3)},
      // Exact keys only: no index fallback, no case folding, no decoding, no walking up.
      {"/", 404, "text/plain", "Not Found"},
      {"", 404, "text/plain", "Not Found"},
      {"/INDEX.html", 404, "text/plain", "Not Found"},
      {"index.html", 404, "text/plain", "Not Found"},
      {"/assets/../index.html", 404, "text/plain", "Not Found"},
      {"/assets/index%2DAbC_12.js", 404, "text/plain", "Not Found"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    SchemeResponse response = serve_page_file(c, each.path);
    EXPECT_EQ(response.status, each.status);
    EXPECT_EQ(response.content_type, each.content_type);
    EXPECT_EQ(response.body, each.body);
  }
}

TEST_F(PageOrigin, SendsThePolicyWithHtmlPagesOnly) {
  add("/index.html", "<p>");
  add("/other.html", "<p>");
  add("/assets/a.js", "1");
  Context c = context();

  SchemeResponse index = serve_page_file(c, "/index.html");
  // The policy is the only header added. Hashes are appended to script-src alone, behind the
  // sources already listed there; the other directives come out unchanged and in their given
  // order.
  ASSERT_EQ(index.headers.size(), 1u);
  EXPECT_EQ(index.headers[0].first, "content-security-policy");
  EXPECT_EQ(index.headers[0].second,
            "default-src 'self' ipc:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; object-src 'none'");
  // A page's own hashes follow the global ones.
  EXPECT_EQ(security_policy_for_page(c, "/other.html"),
            "default-src 'self' ipc:; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-OWN='; "
            "object-src 'none'");
  EXPECT_TRUE(serve_page_file(c, "/assets/a.js").headers.empty());
}

// The text decodes to 17 bytes, so recorded sizes of 5 and 500 miss it on either side. In each
// case the answer is status 500 with a message naming the path, and no partial content.
TEST_F(PageOrigin, ADamagedOrMissizedFileIsAServerErrorNotACrash) {
  add("/short.js", "export default 1;", 5);   // recorded smaller than it decodes
  add("/long.js", "export default 1;", 500);  // recorded larger
  // Entered by hand because `add` would compress the text and so turn it into a valid stream.
  keys_.push_back("/garbage.js");
  compressed_.push_back("not a brotli stream at all");
  files_.push_back({keys_.back(), compressed_.back(), 10});
  Context c = context();
  for (const char* path : {"/short.js", "/long.js", "/garbage.js"}) {
    SCOPED_TRACE(path);
    SchemeResponse response = serve_page_file(c, path);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, std::string("The embedded page file ") + path + " is damaged.");
  }
}

}  // namespace
}  // namespace kestrine::shell

namespace kestrine::shell {
namespace {

// Calls, events and navigation are all judged by this; an address that only looks like the page
// origin must not pass.
TEST(PageUrl, AdmitsOnlyAddressesUnderThePageOrigin) {
  struct Case {
    std::string_view url;
    bool own;
  };
  const Case cases[] = {
      {"app://localhost/", true},
      {"app://localhost/index.html", true},
      {"app://localhost/a/b.html?x=1#y", true},
      {"app://localhost", false},
      {"app://localhost.example.org/", false},
      {"app://localhost@example.org/", false},
      {"app://localhost:8080/", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"file:///home/u/dropped.html", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_page_url(c.url), c.own) << c.url;
}

}  // namespace
}  // namespace kestrine::shell
