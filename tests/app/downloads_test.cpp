/*
 * Downloads files from a loopback HTTPS server that answers for several host names, and checks
 * what the page is told and what stays on disk. An address passes the source list first, then each
 * redirect, the status, the announced length, the arriving bytes and the digest are judged in
 * turn; a failure on the way must leave no cache file. A finished file gets a record of its
 * digest, which unzip_handler later demands before installing it. The last tests stop the work at
 * successive points and check that files and records still agree.
 */
#include "app/downloads.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/archive_install.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "fixtures/https_server.h"
#include "fixtures/memory_temp.h"
#include "fixtures/power_cut.h"
#include "fixtures/stop_points.h"
#include "fixtures/zip_writer.h"
#include "fixtures/temp_tree.h"

namespace kestrine::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::response;
using testing::response_head;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::TempTree;
using testing::TestCa;

// The server's certificate and the loopback transport cover all of these hosts. elsewhere.test is
// reachable but missing from test_sources(), so when it is refused, the source list is the reason
// and not a failed connection.
const std::vector<std::string> kHosts = {"mods.test",  "files.test",  "maker.test",     "code.test",
                                         "assets.test", "objects.test", "elsewhere.test"};

DownloadSources test_sources() {
  return DownloadSources{
      .mod_catalog_site = "mods.test",
      .mod_catalog_files = "files.test",
      .maker_site = "maker.test",
      .code_hosting_site = "code.test",
      .maker_account = "maker-account",
      .tool_author_account = "tool-author",
      .tool_repository = "Tool_Repo",
      .code_release_assets = "assets.test",
      .code_object_storage = "objects.test",
  };
}

std::string body_of(size_t size) {
  std::string body(size, '\0');
  // Letters advance by 7, and i / 1000 shifts the pattern by one more letter every 1000 bytes, so
  // lost or misplaced pieces are likely to show. Byte 0 is 'a', byte 1 is 'h', and byte 1000 is
  // (7000 + 1) % 26 = 7, again 'h', where it would be 'g' without the shift.
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return body;
}

// Writes a body in small pieces, so the client sees many parts of uneven size.
bool write_in_pieces(ServerConnection& c, std::string_view bytes, size_t piece = 10'000) {
  // substr shortens the last piece: 25,000 bytes go out as 10,000, 10,000 and 5,000. An empty body
  // writes nothing and counts as success.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!c.write(bytes.substr(at, piece))) return false;
  }
  return true;
}

// The order of members matters. The server's handler reads routes, so routes must exist before the
// server starts and outlive it, and the settings are built from the server and the CA.
class DownloadTest : public ::testing::Test {
 protected:
  TempTree tree;
  TestCa ca{kHosts};
  // Answers by "host + target"; a missing route answers 404.
  std::map<std::string, std::function<void(ServerConnection&)>> routes;
  HttpsServer server{ca, [this](const SeenRequest& r, ServerConnection& c) {
                       // The target begins with a slash, so "files.test" and "/a.zip" give the key
                       // "files.test/a.zip". Including the host lets one server play every site.
                       auto found = routes.find(r.header("Host").value_or("") + r.target);
                       if (found == routes.end()) {
                         c.write(response(404, "no such route"));
                       } else {
                         found->second(c);
                       }
                     }};
  DownloadSettings settings = [this] {
    DownloadSettings s;
    s.sources = test_sources();
    s.client.transport = testing::loopback_transport(kHosts, server, ca);
    return s;
  }();
  std::vector<DownloadProgress> progress;

  // Assigning to the key replaces an earlier answer, which lets a test change a route between
  // downloads. The route owns its copy of the response and can serve it repeatedly.
  void serve(const std::string& host_and_target, std::string raw_response) {
    routes[host_and_target] = [raw = std::move(raw_response)](ServerConnection& c) { write_in_pieces(c, raw); };
  }

  Result<std::string> download(std::string_view url, std::optional<std::string> sha256 = std::nullopt) {
    // Cleared first, so the vector holds the messages of the latest download only.
    progress.clear();
    return download_to_cache(url, sha256, [this](const DownloadProgress& p) { progress.push_back(p); }, settings);
  }

  // The place where downloads are expected. It is not passed to download_to_cache, which must
  // arrive at the same folder by itself.
  fs::path cache_folder() const { return tree.path("home/.local/share/com.tolvern.corvane.modmanager/downloads"); }
  fs::path records_folder() const {
    return tree.path("home/.local/share/com.tolvern.corvane.modmanager/download-records");
  }

  // The files in the cache folder (none when it does not exist).
  std::vector<fs::path> cached_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a missing folder gives an empty range instead of an exception.
    for (const auto& entry : fs::directory_iterator(cache_folder(), ec)) files.push_back(entry.path());
    return files;
  }
};

TEST_F(DownloadTest, AllowsOnlyTheListedHttpsPrefixes) {
  // Addresses are compared after parsing. Scheme and host ignore case, port 443 equals no port,
  // and ".." is resolved, so /x/../mods/123 passes as /mods/123 while /mods/../admin is judged as
  // /admin. Paths keep their case. The slash ending a prefix counts: it keeps maker-account-two
  // from matching maker-account. A user name or another port is refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://mods.test/mods/123", true},
      {"HTTPS://MODS.TEST/mods/123", true},
      {"https://mods.test:443/mods/123", true},
      {"https://mods.test/x/../mods/123", true},
      {"http://mods.test/mods/123", false},
      {"https://mods.test/mods", false},
      {"https://mods.test/MODS/123", false},
      {"https://mods.test/mods/../admin", false},
      {"https://mods.test:8443/mods/123", false},
      {"https://user@mods.test/mods/123", false},
      {"https://files.test/", true},
      {"https://files.test/any/path?x=1", true},
      {"https://files.test.evil/x", false},
      {"https://maker.test/releases/1.0/loader.zip", true},
      {"https://maker.test/downloads/loader/loader.zip", true},
      {"https://maker.test/downloads/other.zip", false},
      {"https://maker.test/", false},
      {"https://code.test/maker-account/repo/releases/download/v1/a.zip", true},
      {"https://code.test/maker-account", false},
      {"https://code.test/maker-account-two/repo", false},
      {"https://code.test/tool-author/Tool_Repo/releases/download/a.zip", true},
      {"https://code.test/tool-author/OtherTool/releases/a.zip", false},
      {"https://assets.test/x", true},
      {"https://objects.test/x", true},
      {"https://elsewhere.test/mods/1", false},
  };
  for (const auto& [text, allowed] : cases) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_allowed_download_url(*url, settings.sources), allowed) << text;
  }
}

// The hosts the program is built with: the outside mod catalog (whose API the page reaches and
// whose download addresses the page records), the maker, and the code-hosting site.
TEST(ProductionDownloadSources, AreTheEightConfiguredRows) {
  const std::vector<std::string> rows = {
      "https://sotf-mods.com/mods/",
      "https://files.sotf-mods.com/",
      "https://kestrine.tolvern.com/releases/",
      "https://kestrine.tolvern.com/downloads/loader/",
      "https://github.com/tolvern/",
      "https://github.com/sotf-unityexplorer/UnityExplorer_Sons/releases/",
      "https://release-assets.githubusercontent.com/",
      "https://objects.githubusercontent.com/",
  };
  const DownloadSources production = DownloadSources::production();
  // Compares the whole list in order, so adding, removing or rearranging a production source must
  // be done here too.
  EXPECT_EQ(production.prefixes(), rows);

  // Listing a host does not admit its subdomains: the catalog site and its files host are separate
  // rows, and its api host is refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://sotf-mods.com/mods/some%20author/a-mod/download/1.2.0", true},
      {"https://files.sotf-mods.com/uploads/a-mod-1.2.0.zip", true},
      {"https://api.sotf-mods.com/api/mods", false},
      {"https://www.nexusmods.com/sonsoftheforest/mods/1", false},
      {"https://files.nexus-cdn.com/1/a.zip", false},
  };
  for (const auto& [text, allowed] : cases) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_allowed_download_url(*url, production), allowed) << text;
  }
}

TEST_F(DownloadTest, RefusesInvalidAndUnlistedAddressesBeforeAnyRequest) {
  // The host in a message is the parsed one, hence the lower-case elsewhere.test. A mailto address
  // has no host to name and gets the general wording.
  const std::pair<const char*, const char*> cases[] = {
      {"not a link", "The download link is not valid."},
      {"https://", "The download link is not valid."},
      {"http://files.test/a.zip", "Downloads from files.test are not allowed."},
      {"https://ELSEWHERE.test/a.zip", "Downloads from elsewhere.test are not allowed."},
      {"mailto:someone@files.test", "Downloads from this address are not allowed."},
  };
  for (const auto& [url, message] : cases) {
    auto result = download(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().message, message) << url;
  }
  EXPECT_TRUE(server.requests().empty());
  // Even the folder must not exist, so the address has to be judged before anything is prepared on
  // disk.
  EXPECT_FALSE(fs::exists(cache_folder()));
}

TEST_F(DownloadTest, StoresTheFileWithProgressAndAMatchingDigest) {
  std::string body = body_of(700'000);
  serve("files.test/a.zip", response(200, body));
  // Published digests are compared ignoring case, after trimming white space.
  std::string published = " \t" + sha256_hex(body) + "\n ";
  // Turns the hex letters to upper case; the white space around the digest is unaffected.
  for (char& c : published) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto result = download("https://files.test/a.zip", published);
  ASSERT_TRUE(result) << result.error().message;
  fs::path file = *result;
  EXPECT_EQ(file.parent_path(), cache_folder());
  std::string name = file.filename().string();
  // Nineteen characters are 9 for "download-", 6 that vary and 4 for ".tmp".
  EXPECT_TRUE(name.starts_with("download-") && name.ends_with(".tmp") && name.size() == 19) << name;
  EXPECT_EQ(testing::read_file(file), body);
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Kestrine-Manager/0.3.0");

  // One message per 256 KiB or more, then the final count.
  ASSERT_GE(progress.size(), 3u);
  uint64_t previous = 0;
  // The last message is left out because it reports whatever remains and may be smaller than a
  // step. For 700,000 bytes, two steps of 262,144 would leave 175,712.
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_GE(progress[i].received - previous, kProgressStep) << i;
    previous = progress[i].received;
  }
  EXPECT_EQ(progress.back().received, body.size());
  for (const auto& p : progress) EXPECT_EQ(p.total, body.size());
  EXPECT_EQ(json::to_text(progress.back()), R"({"received":700000,"total":700000})");
}

TEST_F(DownloadTest, SendsTheFinalMessageAlways) {
  struct Case {
    const char* path;
    std::string raw;
    // Left empty where the sizes of the steps depend on how the body arrives; then only the total
    // is compared.
    std::vector<uint64_t> received;
    std::optional<uint64_t> total;
  };
  // The total comes from the announced length. With a length of 0 it is 0, and without a length it
  // is null, although both bodies are empty and both report 0 received.
  const Case cases[] = {
      {"/empty", response(200, ""), {0}, 0},
      {"/empty-open", response_head(200), {0}, std::nullopt},
      // A body that ends right after a report repeats that count.
      {"/exact", response(200, body_of(kProgressStep)), {kProgressStep, kProgressStep}, kProgressStep},
      {"/open", response_head(200) + body_of(300'000), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    serve(std::string("files.test") + c.path, c.raw);
    auto result = download(std::string("https://files.test") + c.path);
    ASSERT_TRUE(result) << c.path << ": " << result.error().message;
    ASSERT_FALSE(progress.empty());
    if (!c.received.empty()) {
      std::vector<uint64_t> received;
      for (const auto& p : progress) received.push_back(p.received);
      EXPECT_EQ(received, c.received) << c.path;
    }
    EXPECT_EQ(progress.back().total, c.total) << c.path;
  }
  EXPECT_EQ(json::to_text(DownloadProgress{0, std::nullopt}), R"({"received":0,"total":null})");
}

TEST_F(DownloadTest, FollowsNineRedirectsButNotTen) {
  // Hops alternate between allowed hosts, some with relative targets.
  const std::vector<std::string> hops = {"files.test",  "files.test",  "assets.test", "objects.test",
                                         "objects.test", "files.test",  "assets.test", "assets.test",
                                         "objects.test", "files.test",  "assets.test"};
  for (size_t i = 0; i + 1 < hops.size(); ++i) {
    std::string target = hops[i + 1] == hops[i] ? fmt::format("/r/{}", i + 1)
                                                 : fmt::format("https://{}/r/{}", hops[i + 1], i + 1);
    serve(fmt::format("{}/r/{}", hops[i], i), response(302, "", {{"Location", target}}));
  }
  // Replaces the redirect that the loop set for /r/9. The requests for /r/0 to /r/9 are then ten,
  // joined by nine redirects.
  serve("files.test/r/9", response(200, "after nine redirects"));

  auto nine = download("https://files.test/r/0");
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_EQ(testing::read_file(*nine), "after nine redirects");
  EXPECT_EQ(server.requests().size(), 10u);

  // The answer from /r/9 is now a tenth redirect. It is refused before /r/10 is asked for, so this
  // download also makes ten requests and the total reaches 20.
  serve("files.test/r/9", response(302, "", {{"Location", "https://assets.test/r/10"}}));
  serve("assets.test/r/10", response(200, "never reached"));
  auto ten = download("https://files.test/r/0");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message,
            "The download failed: error following redirect for url (https://files.test/r/9): too many redirects");
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_EQ(cached_files().size(), 1u);  // only the first download's file
}

TEST_F(DownloadTest, RefusesARedirectOutsideTheListAtOnce) {
  // Redirect targets face the same prefix list as the first address. mods.test is a listed host,
  // but "/mods" lacks the slash of its prefix and is refused like a foreign host.
  const std::pair<const char*, const char*> cases[] = {
      {"https://elsewhere.test/a.zip", "redirected to elsewhere.test, which is not an allowed download source"},
      {"http://files.test/a.zip", "redirected to files.test, which is not an allowed download source"},
      {"https://mods.test/mods", "redirected to mods.test, which is not an allowed download source"},
      {"mailto:x@files.test", "redirected to an unknown address, which is not an allowed download source"},
  };
  for (const auto& [target, cause] : cases) {
    serve("files.test/start", response(301, "", {{"Location", target}}));
    size_t before = server.requests().size();
    auto result = download("https://files.test/start");
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().message,
              fmt::format("The download failed: error following redirect for url (https://files.test/start): {}", cause));
    // One more request means that only the redirecting address was contacted, never its target.
    EXPECT_EQ(server.requests().size(), before + 1) << target;
  }
  EXPECT_TRUE(cached_files().empty());
}

TEST_F(DownloadTest, AnswersAStatusOutsideTwoHundredsWithItsPhrase) {
  serve("files.test/gone", response(410, "gone"));
  serve("files.test/odd", response(599, "odd"));
  serve("files.test/moved", response(304, ""));
  // /missing has no route and gets the fixture's 404. A 304 is reported as a failure rather than
  // followed, and 599 has no standard phrase, so a fixed text stands in for it.
  const std::pair<const char*, const char*> cases[] = {
      {"https://files.test/missing", "The download failed: 404 Not Found"},
      {"https://files.test/gone", "The download failed: 410 Gone"},
      {"https://files.test/odd", "The download failed: 599 <unknown status code>"},
      {"https://files.test/moved", "The download failed: 304 Not Modified"},
  };
  for (const auto& [url, message] : cases) {
    auto result = download(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().message, message);
  }
  // The status is judged before the cache folder is created.
  EXPECT_FALSE(fs::exists(cache_folder()));
}

// The server goes on sending until the client hangs up.
void endless_body(ServerConnection& c, const std::string& head) {
  if (!c.write(head)) return;
  std::string piece(16'384, 'z');
  // A failed write is the only way out, so the handler ends when the client closes the connection.
  while (c.write(piece)) {
  }
}

TEST_F(DownloadTest, RefusesAnAnnouncedLengthAboveTheLimitBeforeAnyFileExists) {
  // One past the limit, and a length too long for any number (the HTTP library drops it).
  for (const char* length : {"536870913", "99999999999999999999999"}) {
    routes["files.test/huge"] = [length](ServerConnection& c) {
      endless_body(c, response_head(200, {{"Content-Length", length}}));
    };
    auto result = download("https://files.test/huge");
    ASSERT_FALSE(result) << length;
    EXPECT_EQ(result.error().message, "The download is larger than the Manager accepts.");
    EXPECT_FALSE(fs::exists(cache_folder()));
    // No message has been sent either, so the refusal comes from the header alone.
    EXPECT_TRUE(progress.empty());
  }

  // Exactly the limit is accepted: this body then breaks off, and its file is deleted.
  routes["files.test/limit"] = [](ServerConnection& c) {
    // Announces the full limit but sends only 100,000 bytes before the handler returns. The
    // failure is then about reading the body and not about size, which shows that the announced
    // length was accepted.
    c.write(response_head(200, {{"Content-Length", "536870912"}}) + std::string(100'000, 'z'));
  };
  auto cut = download("https://files.test/limit");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message.starts_with(
      "The download failed: error reading the response body from url (https://files.test/limit): "))
      << cut.error().message;
  EXPECT_TRUE(fs::exists(cache_folder()));
  EXPECT_TRUE(cached_files().empty());
}

TEST_F(DownloadTest, CutsABodyThatGrowsPastTheLimitAndDeletesItsFile) {
  settings.size_limit = 1'000'000;  // the same check as at 512 MiB, without sending that much
  // No length is announced here, so only the count of bytes that arrive can stop this body.
  routes["files.test/growing"] = [](ServerConnection& c) { endless_body(c, response_head(200)); };
  serve("files.test/exact", response_head(200) + body_of(1'000'000));

  auto grown = download("https://files.test/growing");
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "The download is larger than the Manager accepts.");
  EXPECT_TRUE(fs::exists(cache_folder()));
  EXPECT_TRUE(cached_files().empty());
  ASSERT_FALSE(progress.empty());
  // The limit is tested before progress is reported, so the page never sees a count above it.
  EXPECT_LE(progress.back().received, 1'000'000u);

  // A body of exactly 1,000,000 bytes passes; one more byte would be too many.
  auto exact = download("https://files.test/exact");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(fs::file_size(*exact), 1'000'000u);
}

TEST_F(DownloadTest, AStallFailsTheDownloadAndDeletesItsFile) {
  settings.client.idle_timeout = 300ms;
  routes["files.test/stall"] = [](ServerConnection& c) {
    c.write(response_head(200, {{"Content-Length", "1000000"}}) + body_of(300'000));
    // Keeps the connection open without sending. If the handler returned, the client would see a
    // body cut short instead of the timeout under test.
    c.wait(30s);
  };
  auto result = download("https://files.test/stall");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "The download failed: error reading the response body from url (https://files.test/stall): operation "
            "timed out: no data received for 300 ms");
  EXPECT_TRUE(cached_files().empty());
}

// A host that sends a byte now and then never lets the read time run out; too little in the
// minimum-progress period fails the download all the same.
// Each period is judged by what arrived in it: a good start does not carry a later trickle.
TEST_F(DownloadTest, ATrickleFailsAsStalledAndDeletesItsFile) {
  // Demands 1024 bytes in every 300 ms. One byte about every 20 ms comes to some 15 in that time,
  // far too few, although each byte arrives soon enough to keep an idle timer from expiring.
  settings.client.minimum_progress = http::ClientSettings::MinimumProgress{1024, 300ms};
  // With the second value, 64 KiB arrive at once and satisfy the first period. The trickle after
  // it must still fail, which an average over the whole transfer would allow for much longer.
  for (const size_t good_start : {size_t{0}, size_t{64 * 1024}}) {
    SCOPED_TRACE(good_start);
    routes["files.test/trickle"] = [good_start](ServerConnection& c) {
      if (!c.write(response_head(200, {{"Content-Length", "1000000"}}) + body_of(good_start))) return;
      for (int i = 0; i < 1000 && c.write("x") && c.wait(20ms); ++i) {
      }
    };
    auto result = download("https://files.test/trickle");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "The download failed: error reading the response body from url (https://files.test/trickle): the "
              "transfer stalled: less than 1 KiB arrived in 300 ms");
    EXPECT_TRUE(cached_files().empty());
  }
}

TEST_F(DownloadTest, ADigestMismatchNamesBothDigestsAndDeletesTheFile) {
  std::string body = body_of(5'000);
  serve("files.test/a.zip", response(200, body));
  // The spaces are ignored in the comparison, but the message repeats the published text just as
  // it was given, spaces included.
  std::string wrong = " " + sha256_hex("other") + " ";
  const std::pair<std::string, std::string> cases[] = {
      {wrong, fmt::format("The download does not match its published hash. Expected {}, got {}.", wrong,
                          sha256_hex(body))},
      // Only null skips the check.
      {"", fmt::format("The download does not match its published hash. Expected , got {}.", sha256_hex(body))},
  };
  for (const auto& [published, message] : cases) {
    auto result = download("https://files.test/a.zip", published);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
    EXPECT_TRUE(cached_files().empty());
  }
}

TEST_F(DownloadTest, EachDownloadMakesItsOwnFile) {
  serve("files.test/a.zip", response(200, "same"));
  auto first = download("https://files.test/a.zip");
  auto second = download("https://files.test/a.zip");
  // The same address with the same content is fetched again and stored under a new name; an
  // earlier file is never reused.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(cached_files().size(), 2u);
}

// What unzip_handler relies on: a finished download is recorded with its digest, durably, and the
// records of files the page has removed from the cache since are dropped.
TEST_F(DownloadTest, RecordsEachFinishedDownloadAndDropsTheRecordsOfFilesGone) {
  serve("files.test/a.zip", response(200, "first"));
  serve("files.test/b.zip", response(200, "second"));
  auto first = download("https://files.test/a.zip");
  ASSERT_TRUE(first) << first.error().message;
  const fs::path first_name = fs::path(*first).filename();
  EXPECT_EQ(recorded_download_digest(first_name).value(), sha256_hex("first"));
  // A record is named after its cache file with ".json" added, which is how a record and its file
  // are matched.
  EXPECT_EQ(testing::names_in(records_folder()), std::vector<std::string>{first_name.native() + ".json"});

  // Plays the page's part in removing a file from the cache. Its record stays until the next
  // download sweeps the records folder.
  fs::remove(*first);
  auto second = download("https://files.test/b.zip");
  ASSERT_TRUE(second) << second.error().message;
  const fs::path second_name = fs::path(*second).filename();
  EXPECT_EQ(testing::names_in(records_folder()), std::vector<std::string>{second_name.native() + ".json"});
  EXPECT_EQ(recorded_download_digest(second_name).value(), sha256_hex("second"));
  // A missing record is a successful answer without a digest, not an error. Callers have to tell
  // that apart from a record that could not be read.
  EXPECT_EQ(recorded_download_digest(first_name).value(), std::nullopt);

  // A failed download records nothing.
  EXPECT_FALSE(download("https://files.test/b.zip", sha256_hex("other")));
  // The file of the failed download has been deleted, and the record of the earlier good one must
  // survive that failure.
  EXPECT_EQ(testing::names_in(records_folder()), std::vector<std::string>{second_name.native() + ".json"});
}

// A cache file without a record is a leftover of a download that died, unless a download is still
// writing it: that one holds its lock until its record is written.
TEST_F(DownloadTest, RemovesOnlyTheUnrecordedFilesNoDownloadIsWriting) {
  serve("files.test/a.zip", response(200, "body"));
  // Has neither a record nor a lock holder, so the next download must remove it.
  const fs::path left = tree.write("home/.local/share/com.tolvern.corvane.modmanager/downloads/download-Ab12Cd.tmp",
                                   "left by a download that died");
  // The half-written staging file of a record. It must disappear as well, as the list of names at
  // the end shows.
  tree.write("home/.local/share/com.tolvern.corvane.modmanager/download-records/download-Ab12Cd.tmp.json.pending-Xy12Zw",
             "{");
  const fs::path at_work =
      tree.write("home/.local/share/com.tolvern.corvane.modmanager/downloads/download-Ef34Gh.tmp", "arriving");
  // Has no record either, but its name is not that of a download, so the sweep must leave it
  // alone.
  const fs::path not_ours = tree.write("home/.local/share/com.tolvern.corvane.modmanager/downloads/notes.txt", "mine");
  // A flock belongs to the open file and not to the process, so this descriptor conflicts with the
  // one the download opens to test the lock, even inside one program. It must stay open until the
  // checks are done.
  UniqueFd writer(::open(at_work.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);

  auto finished = download("https://files.test/a.zip");
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(at_work));
  EXPECT_TRUE(fs::exists(not_ours));
  // Only the new record is left. The file still being written keeps its place in the cache without
  // having one yet.
  EXPECT_EQ(testing::names_in(records_folder()),
            std::vector<std::string>{fs::path(*finished).filename().native() + ".json"});
}

// The whole way the page installs an archive: downloaded, then installed from the cache. A file the
// page wrote beside it is not installed.
TEST_F(DownloadTest, ADownloadedArchiveInstallsAndAFileWrittenBesideItDoesNot) {
  const std::string zip = testing::build_zip({{.name = "BepInEx/plugins/Mod.dll", .data = "mod"}});
  serve("files.test/mod.zip", response(200, zip));
  const fs::path game = tree.path("game");
  tree.write("game/SonsOfTheForest.exe", "MZ");
  const platform::ProcProcessList processes;
  SharedServerProcessRecord server_record;

  auto downloaded = download("https://files.test/mod.zip");
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  // Holds the same bytes as the real download, so its refusal cannot be due to the content.
  const fs::path written = tree.write("home/.local/share/com.tolvern.corvane.modmanager/downloads/payload.zip", zip);
  auto install = [&](const fs::path& source) {
    Status installed = unzip_handler(source.native(), game.native(), processes, server_record);
    return installed ? std::string("(installed)") : installed.error().message;
  };
  EXPECT_EQ(install(written), "Only archives the Manager downloaded can be installed this way.");
  // The refusal must come before anything is unpacked into the game folder.
  EXPECT_FALSE(fs::exists(game / "BepInEx"));
  EXPECT_EQ(install(*downloaded), "(installed)");
  EXPECT_EQ(testing::read_file(game / "BepInEx/plugins/Mod.dll"), "mod");
}

// A data home that is a link to a folder elsewhere (another disk, as is common): downloads are
// recorded and installed as anywhere else. A link from the program's own folder down is refused,
// in words.
TEST_F(DownloadTest, ADataHomeThatIsALinkHoldsDownloadsAndLinksBelowItAreRefusedInWords) {
  const std::string zip = testing::build_zip({{.name = "Mods/a.txt", .data = "from the download"}});
  serve("files.test/mod.zip", response(200, zip));
  const fs::path elsewhere = tree.make_dir("other-disk/share");
  // Only the parent is created, because the next line needs "share" itself to be free for the
  // link.
  tree.make_dir("home/.local");
  fs::create_directory_symlink(elsewhere, tree.path("home/.local/share"));
  ::unsetenv("XDG_DATA_HOME");  // ~/.local/share, the link
  const fs::path game = tree.path("game");
  tree.write("game/SonsOfTheForest.exe", "MZ");
  const platform::ProcProcessList processes;
  SharedServerProcessRecord server_record;

  auto downloaded = download("https://files.test/mod.zip");
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  const fs::path own = elsewhere / "com.tolvern.corvane.modmanager";
  // The returned path lies below the real folder and not below the link, so the link has been
  // resolved by the time the page sees a path.
  EXPECT_EQ(fs::path(*downloaded).parent_path(), own / "downloads");
  EXPECT_EQ(recorded_download_digest(fs::path(*downloaded).filename()).value(), sha256_hex(zip));
  Status installed = unzip_handler(*downloaded, game.native(), processes, server_record);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(testing::read_file(game / "Mods/a.txt"), "from the download");

  // The same with XDG_DATA_HOME naming the link.
  ::setenv("XDG_DATA_HOME", tree.path("home/.local/share").c_str(), 1);
  auto again = download("https://files.test/mod.zip");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(recorded_download_digest(fs::path(*again).filename()).value(), sha256_hex(zip));

  // The records folder a link: refused by name, the download not kept.
  fs::remove_all(own / "download-records");
  // An existing folder as the link's target: writing through the link would succeed, so the
  // refusal must come from noticing the link.
  const fs::path records_elsewhere = tree.make_dir("records-elsewhere");
  fs::create_directory_symlink(records_elsewhere, own / "download-records");
  // Counted beforehand because the two earlier downloads are still cached. The refused one must
  // not add to them.
  const size_t cached = cached_files().size();
  auto refused = download("https://files.test/mod.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Could not save the download: Refusing to keep download records through a "
                                     "linked path: " + (own / "download-records").native());
  EXPECT_EQ(cached_files().size(), cached);
  // Nothing may have been written through the link before it was noticed.
  EXPECT_TRUE(fs::is_empty(records_elsewhere));
  // Reading is refused too, with "read" in place of "keep". It is an error and not a missing
  // record, and unzip_handler passes the same message on, so an archive downloaded properly before
  // cannot be installed while the link is there.
  auto read = recorded_download_digest(fs::path(*again).filename());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "Refusing to read download records through a linked path: " + (own / "download-records").native());
  EXPECT_EQ(unzip_handler(*again, game.native(), processes, server_record).error().message, read.error().message);

  // The program's own folder a link: refused by name as well.
  fs::remove(own / "download-records");
  // The folder moves aside with its contents and a link takes its name, so every path below still
  // resolves. The message must name this folder, the first link found, rather than the records
  // folder.
  fs::rename(own, tree.path("other-disk/moved"));
  fs::create_directory_symlink(tree.path("other-disk/moved"), own);
  auto below_link = download("https://files.test/mod.zip");
  ASSERT_FALSE(below_link);
  EXPECT_EQ(below_link.error().message,
            "Could not save the download: Refusing to keep download records through a linked path: " + own.native());
}

// A download stopped at any of its writes, as if the program died there: whatever it left in the
// cache is either recorded with exactly the bytes it downloaded, or has no record and cannot be
// installed; and the next download is recorded.
TEST_F(DownloadTest, AStopAtAnyWriteLeavesNoRecordThatVouchesForOtherBytes) {
  const std::string body = body_of(300'000);
  serve("files.test/a.zip", response(200, body));
  uint64_t stop_points = 0;
  uint64_t unrecorded_left = 0;
  // Each round stops the download at a later write. The loop ends with the first round in which it
  // runs to completion, so there is no fixed number of stops to maintain when the download gains a
  // write.
  for (uint64_t n = 1;; ++n) {
    const auto outcome = testing::stop_in_child(n, [&] { return download("https://files.test/a.zip").has_value(); });
    ASSERT_NE(outcome, testing::StopOutcome::kFailed) << "stopped at " << n;
    if (outcome == testing::StopOutcome::kCompleted) break;
    ++stop_points;
    for (const fs::path& file : cached_files()) {
      SCOPED_TRACE(fmt::format("stopped at {}: {}", n, file.native()));
      auto recorded = recorded_download_digest(file.filename());
      ASSERT_TRUE(recorded) << recorded.error().message;
      if (*recorded) {
        // A record may exist only once the whole body is in place; a partial file with a record
        // would be accepted by unzip_handler.
        EXPECT_EQ(testing::read_file(file), body);
      } else {
        // A file without a record is a permitted outcome, since it cannot be installed. It is
        // counted for the report only.
        ++unrecorded_left;
      }
    }
    // Runs in the test's own process after the stop, so it shows both that a new download works
    // and that it sweeps up what the stopped one left.
    auto next = download("https://files.test/a.zip");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(recorded_download_digest(fs::path(*next).filename()).value(), sha256_hex(body));
    // The next download takes away what the stopped one left unrecorded, its record's staging file
    // included: nothing can install it.
    for (const fs::path& file : cached_files()) {
      EXPECT_TRUE(recorded_download_digest(file.filename()).value()) << "stopped at " << n << ": " << file.native();
    }
    for (const std::string& name : testing::names_in(records_folder())) {
      EXPECT_TRUE(name.ends_with(".json")) << "stopped at " << n << ": " << name;
    }
    std::error_code ignored;
    // Both folders are removed so that each round starts from nothing and what it finds comes from
    // its own stop.
    fs::remove_all(cache_folder(), ignored);
    fs::remove_all(records_folder(), ignored);
  }
  testing::report_stop_points("a download", 0, 1, stop_points, unrecorded_left, "left a file without a record");
  // Guards against a loop that passes because it hardly stopped anywhere: at least five stops must
  // have happened.
  EXPECT_GT(stop_points, 4u);
}

// A download and the install of its archive, cut short by a power cut at any point: an answered
// download is still in the cache with its record; the page's next download and install succeed,
// and nothing unrecorded is left in the cache nor any update workspace in the game folder.
// In memory: the replay rebuilds the tree at every cut point, and no disk is needed to judge it.
struct InMemoryFirst {
  testing::TempTreeInMemory in_memory;
};
// Bases are constructed in the order listed, so the in-memory setting is in place before
// DownloadTest creates its tree and is still there when the tree is removed. Swapping the two
// would break this.
class DownloadPowerCut : public InMemoryFirst, public DownloadTest {};

TEST_F(DownloadPowerCut, APowerCutAtAnyPointLosesNoAnsweredDownload) {
  const std::string zip = testing::build_zip({{.name = "BepInEx/plugins/Mod.dll", .data = body_of(70'000)}});
  serve("files.test/mod.zip", response(200, zip));
  const fs::path game = tree.path("game");
  tree.write("game/SonsOfTheForest.exe", "MZ");
  const platform::ProcProcessList processes;
  SharedServerProcessRecord server_record;
  auto install = [&](const std::string& source) {
    return unzip_handler(source, game.native(), processes, server_record);
  };

  // Created after the game folder has been set up, so the recorded run starts from a tree that
  // already contains the game.
  testing::PowerCutReplay replay(tree.root());
  std::string answered;
  uint64_t answered_after = 0;
  replay.record([&] {
    auto downloaded = download("https://files.test/mod.zip");
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    answered = *downloaded;
    // Marks how many operations had been recorded when the download answered. Those that follow
    // belong to the install.
    answered_after = replay.operations().size();
    ASSERT_TRUE(install(answered));
  });
  const uint64_t cuts = replay.each_cut([&](uint64_t n) {
    // Only after the answer does the page hold a path that must survive. If 40 operations came
    // before it, the cuts from 41 on are held to this check, while earlier ones may have lost the
    // file.
    if (n > answered_after) {
      ASSERT_TRUE(fs::exists(answered)) << "the answered download is gone";
      EXPECT_EQ(testing::read_file(answered), zip);
      EXPECT_EQ(recorded_download_digest(fs::path(answered).filename()).value(), sha256_hex(zip));
    }
    // Done for every cut, early or late: whatever state the cut leaves, the page must be able to
    // start over without any repair.
    auto again = download("https://files.test/mod.zip");
    ASSERT_TRUE(again) << again.error().message;
    Status installed = install(*again);
    ASSERT_TRUE(installed) << installed.error().message;
    // The plugin must be complete even if the cut fell in the middle of the first install and left
    // part of it behind.
    EXPECT_EQ(testing::read_file(game / "BepInEx/plugins/Mod.dll"), body_of(70'000));
    // Covers the files of the interrupted run as well as the new one, so the second download must
    // have removed any cache file left without a record.
    for (const fs::path& file : cached_files()) {
      EXPECT_TRUE(recorded_download_digest(file.filename()).value()) << file.native();
    }
    // A cut during the install may leave its workspace behind, and the next install has to clear
    // it away.
    for (const std::string& name : testing::names_in(game)) EXPECT_FALSE(name.starts_with(".corvane-update-")) << name;
  });
  testing::report_stop_points("download and install, power cut", 0, 1, cuts, answered_after,
                              "operations before the download answered");
}

TEST_F(DownloadTest, ReportsAConnectionFailureAsTheClientsText) {
  // The server still runs and can be reached, so the failure comes from verifying its certificate.
  // Only the start of the message is compared, since the cause after it is worded by the client.
  settings.client.transport.ca_file.reset();  // the test CA is not trusted now
  auto result = download("https://files.test/a.zip");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with(
      "The download failed: error sending request for url (https://files.test/a.zip): "))
      << result.error().message;
}

}  // namespace
}  // namespace kestrine::app
