/*
 * Runs the directory client's list, detail and history calls against a local HTTPS server and
 * compares the value or the exact error message that comes back. The fixture owns a test
 * certificate authority, a map from request target to handler, the server, and settings whose
 * transport leads the client to that server. A test installs an answer for a path and then makes
 * the call; installing another answer for the same path replaces the earlier one, so one test can
 * step through many outcomes. The server's callback reads the map that the test writes, hence the
 * shared mutex.
 */
#include "community/directory_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "community/directory_samples.h"
#include "fixtures/https_server.h"

namespace kestrine::community {
namespace {

using testing::HttpsServer;
using testing::kServerId;
using testing::response;
using testing::response_head;
using testing::sample_detail;
using testing::sample_history;
using testing::sample_list;
using testing::sample_server;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::TestCa;
using testing::text_of;

// The test certificate, the base URL and the loopback transport are all built from this one name,
// and they have to agree for a connection to succeed.
constexpr std::string_view kHost = "directory.test";
// Route keys are full request targets, so this has to equal the path part of the base URL that
// for_host builds; otherwise requests would miss their handlers and get the 404.
constexpr std::string_view kBase = "/api/community/v1";

// Expected when the exchange fails before a response head arrives.
constexpr std::string_view kUnreachable = "Could not reach the community directory. Check your connection and try again.";
// Expected when the head arrived but the announced body did not come in full.
constexpr std::string_view kUnreadBody = "Could not read the directory response.";
constexpr std::string_view kTooLarge = "The community directory response is too large.";
constexpr std::string_view kUnsupported = "The community directory returned an unsupported response.";
constexpr std::string_view kGone = "This server is no longer listed in the community directory.";

// A fake directory: each path answers with raw bytes written by its handler, and every request
// is logged by the server. A path without a handler answers 404.
class DirectoryTest : public ::testing::Test {
 protected:
  // Declaration order matters here. The server is built from ca and its callback uses mutex and
  // routes, so these come first; members are destroyed in reverse, so the server goes before the
  // state its callback reads.
  TestCa ca{{std::string(kHost)}};
  std::mutex mutex;
  std::map<std::string, std::function<void(ServerConnection&)>> routes;
  HttpsServer server{ca, [this](const SeenRequest& r, ServerConnection& c) {
                       // The handler is copied out under the lock and called after the lock is
                       // released. Some handlers wait for seconds, and serve would block on them
                       // if the lock were still held; the copy also survives a route being
                       // replaced meanwhile.
                       std::function<void(ServerConnection&)> handler;
                       {
                         std::lock_guard lock(mutex);
                         auto found = routes.find(r.target);
                         if (found != routes.end()) handler = found->second;
                       }
                       if (handler) {
                         handler(c);
                       } else {
                         c.write(response(404, "not listed"));
                       }
                     }};
  // Only the transport is replaced, so the base URL, user agent and time limit under test stay
  // those of for_host. This member needs server and ca, and so is declared after them.
  DirectorySettings settings = [this] {
    DirectorySettings s = DirectorySettings::for_host(kHost);
    s.client.transport = testing::loopback_transport({std::string(kHost)}, server, ca);
    return s;
  }();

  // Takes the path below kBase: "/servers" is stored as "/api/community/v1/servers". The bytes go
  // out as given, so a test can send a malformed or incomplete response.
  void serve(std::string_view path, std::string raw) {
    std::lock_guard lock(mutex);
    routes[std::string(kBase) + std::string(path)] = [raw = std::move(raw)](ServerConnection& c) { c.write(raw); };
  }
  // For answers whose timing matters: the handler itself decides when to write, wait or reset the
  // connection.
  void serve_with(std::string_view path, std::function<void(ServerConnection&)> handler) {
    std::lock_guard lock(mutex);
    routes[std::string(kBase) + std::string(path)] = std::move(handler);
  }

  std::vector<std::string> requested() const {
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);
    return targets;
  }
};

// Reduces a result to text so that success and failure can sit in the same table of expected
// strings. The value of a successful result is dropped.
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? "<succeeded>" : result.error().message;
}

// With the connect and idle timeouts unset, total_timeout alone bounds a slow exchange, which is
// why TransportFailures needs to shorten just that one.
TEST(DirectorySettings, ProductionClientSendsOnlyTheUserAgentAndHasOneOverallLimit) {
  auto settings = DirectorySettings::for_host("maker.example");
  EXPECT_EQ(settings.base_url, "https://maker.example/api/community/v1");
  EXPECT_EQ(settings.client.user_agent, "Kestrine-Manager/0.3.0");
  EXPECT_TRUE(settings.client.default_headers.empty());
  EXPECT_EQ(settings.client.total_timeout, std::chrono::seconds(15));
  EXPECT_FALSE(settings.client.connect_timeout);
  EXPECT_FALSE(settings.client.idle_timeout);
}

TEST_F(DirectoryTest, ListsServersAsReceived) {
  // By name, Alpha would sort before Ridge Camp, so a client that sorted the list would swap the
  // two. The offline server must stay in the list as well.
  json::Object offline = sample_server("11111111-2222-4333-8444-555555555555", "Alpha");
  offline["online"] = false;
  serve("/servers", response(200, text_of(sample_list({sample_server(), offline}))));
  auto list = list_community_servers(settings);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->servers.size(), 2u);
  EXPECT_EQ(list->servers[0].name, "Ridge Camp");  // the directory's order is kept
  EXPECT_EQ(list->servers[1].name, "Alpha");
  EXPECT_EQ(list->generated_at, "2024-05-02T10:05:00Z");

  // One call makes exactly one request. The Host header carries the bare directory name, although
  // the transport leads the connection to the local server's own port.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/community/v1/servers");
  EXPECT_EQ(seen[0].header("User-Agent"), "Kestrine-Manager/0.3.0");
  EXPECT_EQ(seen[0].header("Host"), "directory.test");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(DirectoryTest, ReadsOneServerAndItsHistoryByTheIdAsGiven) {
  // The routes exist only under the upper-case spelling, so a client that lower-cased the id in
  // the path would get the 404. The answers carry the lower-case id, which must still count as the
  // same server.
  const std::string upper = "0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A";
  serve("/servers/" + upper, response(200, text_of(sample_detail(sample_server()))));
  serve("/servers/" + upper + "/history",
        response(200, text_of(sample_history(kServerId, {json::Object{{"at", "2024-05-01T10:00:00Z"}, {"players", 4}}}))));

  auto server_answer = fetch_community_server(settings, upper);
  ASSERT_TRUE(server_answer) << server_answer.error().message;
  EXPECT_EQ(server_answer->id, kServerId);
  auto history = get_community_server_history(settings, upper);
  ASSERT_TRUE(history) << history.error().message;
  // The sample was sent without latencyMs and with the integer 4. The record holds an absent
  // measurement as null and player counts in history as floating point, hence null and 4.0.
  EXPECT_EQ(json::to_text(*history),
            R"({"schemaVersion":1,"serverId":"0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a",)"
            R"("samples":[{"at":"2024-05-01T10:00:00Z","players":4.0,"latencyMs":null}]})");
  EXPECT_EQ(requested(), (std::vector<std::string>{"/api/community/v1/servers/" + upper,
                                                   "/api/community/v1/servers/" + upper + "/history"}));
}

// The first id has a digit where a hyphen belongs, and the second is one character short. The
// other two would change which path is requested, so the form is checked before a connection is
// made.
TEST_F(DirectoryTest, AnIdWithoutTheServerIdFormMakesNoRequest) {
  for (std::string id : {"0d9e8f7a06b5c-4d3e-8f2a-1b0c9d8e7f6a", "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6", "../servers",
                         "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a/history"}) {
    EXPECT_EQ(message_of(fetch_community_server(settings, id)), "Invalid community server ID.") << id;
    EXPECT_EQ(message_of(get_community_server_history(settings, id)), "Invalid community server ID.") << id;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DirectoryTest, StatusOutcomes) {
  const std::string detail = text_of(sample_detail(sample_server()));
  const std::string path = "/servers/" + std::string(kServerId);
  // The status is judged before the body: the 503 carries a valid detail and still fails. A 204
  // gets past the status check but has no record to read. White space after the record is
  // accepted, a second record is not. The last row reads well and fails only because its id is not
  // the requested one.
  const std::pair<std::string, std::string> cases[] = {
      {response(404, ""), std::string(kGone)},
      {response(301, "", {{"Location", "https://directory.test/api/community/v1/moved"}}),
       "The community directory returned HTTP 301. Try again later."},
      {response(302, "", {{"Location", "/api/community/v1/moved"}}),
       "The community directory returned HTTP 302. Try again later."},
      {response(503, detail), "The community directory returned HTTP 503. Try again later."},
      {response(500, ""), "The community directory returned HTTP 500. Try again later."},
      {response(204, ""), std::string(kUnsupported)},
      {response(200, detail + " " + detail), std::string(kUnsupported)},
      {response(200, "[" + detail + "]"), std::string(kUnsupported)},
      {response(200, detail + " \r\n\t"), "<succeeded>"},
      {response(200, text_of(sample_detail(sample_server("11111111-2222-4333-8444-555555555555")))),
       "The directory returned an unexpected server."},
  };
  for (const auto& [raw, expected] : cases) {
    serve(path, raw);
    EXPECT_EQ(message_of(fetch_community_server(settings, kServerId)), expected) << raw.substr(0, 40);
  }
  // The redirect targets were never requested.
  for (const auto& target : requested()) EXPECT_EQ(target, std::string(kBase) + path);

  // A 404 for the list reads as for a server.
  EXPECT_EQ(message_of(list_community_servers(settings)), kGone);
}

TEST_F(DirectoryTest, ValidationMessagesPassThrough) {
  serve("/servers", response(200, text_of(sample_list({sample_server(), sample_server()}))));
  EXPECT_EQ(message_of(list_community_servers(settings)), "The directory returned duplicate server IDs.");
  serve("/servers/" + std::string(kServerId) + "/history", response(200, text_of(sample_history(kServerId, {}))) );
  EXPECT_EQ(message_of(get_community_server_history(settings, kServerId)), "<succeeded>");
}

// A valid answer padded with white space to exactly `size` bytes.
std::string padded(std::string text, size_t size) {
  // The text must be shorter than size, since resize would otherwise cut it. Trailing spaces keep
  // the JSON valid, so only the length can make a padded answer fail.
  text.resize(size, ' ');
  return text;
}

TEST_F(DirectoryTest, EachAnswerIsBoundedOnItsDeclaredLengthAndOnWhatArrives) {
  const std::string history_path = "/servers/" + std::string(kServerId) + "/history";
  const std::string detail_path = "/servers/" + std::string(kServerId);
  struct Limit {
    std::string path;
    std::string answer;
    uint64_t limit;
    std::function<std::string()> request;
  };
  const Limit limits[] = {
      {"/servers", text_of(sample_list({sample_server()})), kServerListLimit,
       [this] { return message_of(list_community_servers(settings)); }},
      {detail_path, text_of(sample_detail(sample_server())), kServerDetailLimit,
       [this] { return message_of(fetch_community_server(settings, kServerId)); }},
      {history_path, text_of(sample_history(kServerId, {})), kServerHistoryLimit,
       [this] { return message_of(get_community_server_history(settings, kServerId)); }},
  };
  // The limits are pinned as numbers (2 MiB, 64 KiB and 256 KiB) because the loop below follows
  // the constants and would not notice a change.
  EXPECT_EQ(kServerListLimit, 2'097'152u);
  EXPECT_EQ(kServerDetailLimit, 65'536u);
  EXPECT_EQ(kServerHistoryLimit, 262'144u);
  for (const auto& l : limits) {
    // For the detail these are 65,536 and 65,537 bytes, so the limit itself is still allowed.
    const std::string exact = padded(l.answer, l.limit);
    const std::string over = padded(l.answer, l.limit + 1);
    serve(l.path, response(200, exact));
    EXPECT_EQ(l.request(), "<succeeded>") << l.path << " exactly at the limit, announced";
    // No length is announced here, so the client can judge the size only by counting the bytes
    // that arrive.
    serve(l.path, response_head(200) + exact);
    EXPECT_EQ(l.request(), "<succeeded>") << l.path << " exactly at the limit, unannounced";
    serve(l.path, response(200, over));
    EXPECT_EQ(l.request(), kTooLarge) << l.path << " one byte over, announced";
    serve(l.path, response_head(200) + over);
    EXPECT_EQ(l.request(), kTooLarge) << l.path << " one byte over, unannounced";
    // An announced length past the limit is refused before the body is read, however little follows.
    serve(l.path, response_head(200, {{"Content-Length", std::to_string(l.limit + 1)}}) + "{");
    // Had the client tried to read this body, the missing bytes would have given kUnreadBody
    // instead.
    EXPECT_EQ(l.request(), kTooLarge) << l.path << " announced only";
  }
}

TEST_F(DirectoryTest, TransportFailures) {
  // The limit is shortened so the test does not wait 15 seconds; it is the same single limit.
  settings.client.total_timeout = std::chrono::milliseconds(1500);
  const std::string path = "/servers/" + std::string(kServerId);
  const std::string detail = text_of(sample_detail(sample_server()));

  // Headers at once, then the body trickles past the overall limit.
  serve_with(path, [&](ServerConnection& c) {
    // One byte every 100 ms keeps the connection busy, so no single pause is long; the 1.5 second
    // total runs out after about 15 bytes. A failed write or wait ends the handler early.
    if (!c.write(response_head(200, {{"Content-Length", std::to_string(detail.size())}}))) return;
    for (char byte : detail) {
      if (!c.write(std::string(1, byte)) || !c.wait(std::chrono::milliseconds(100))) return;
    }
  });
  EXPECT_EQ(message_of(fetch_community_server(settings, kServerId)), kUnreadBody);

  // Nothing at all before the limit.
  serve_with(path, [](ServerConnection& c) { c.wait(std::chrono::seconds(10)); });
  // The handler's 10 second wait outlasts the 1.5 second limit, and no head has arrived by then,
  // so this is not a body error.
  EXPECT_EQ(message_of(fetch_community_server(settings, kServerId)), kUnreachable);

  // The connection is reset in the middle of the body.
  serve_with(path, [&](ServerConnection& c) {
    c.write(response_head(200, {{"Content-Length", std::to_string(detail.size())}}) + detail.substr(0, 20));
    // A reset drops whatever the client has not read yet: let the head arrive first.
    c.wait(std::chrono::milliseconds(300));
    c.reset();
  });
  EXPECT_EQ(message_of(fetch_community_server(settings, kServerId)), kUnreadBody);

  // The body ends early.
  serve(path, response_head(200, {{"Content-Length", std::to_string(detail.size())}}) + detail.substr(0, 20));
  // The announced length is what exposes the loss; without it, a normal close after 20 bytes would
  // look like the end of the body.
  EXPECT_EQ(message_of(fetch_community_server(settings, kServerId)), kUnreadBody);

  // A certificate the client does not trust.
  DirectorySettings untrusted = settings;
  // Changed on a copy, so the fixture's settings keep their trust. The route holds a valid answer,
  // which leaves the certificate as the only reason to fail.
  untrusted.client.transport.ca_file.reset();
  serve(path, response(200, detail));
  EXPECT_EQ(message_of(fetch_community_server(untrusted, kServerId)), kUnreachable);

  // A port where nothing listens.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks a free one. getsockname reads it back, and closing
  // the socket leaves a port with no listener.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  DirectorySettings closed = settings;
  // getsockname stores the port in network byte order, hence ntohs.
  closed.client.transport.routes[0].to_port = ntohs(address.sin_port);
  EXPECT_EQ(message_of(list_community_servers(closed)), kUnreachable);
}

TEST_F(DirectoryTest, ABadHeaderSettingFailsToInitialize) {
  // A space is not allowed in an HTTP header name. The setting is refused while the client is
  // being set up, before the server sees a request.
  settings.client.default_headers.push_back({"Bad Header", "x"});
  EXPECT_EQ(message_of(list_community_servers(settings)), "Could not initialize the directory connection.");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kestrine::community
