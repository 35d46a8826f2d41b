/*
 * Runs the page's five fetch operations against a loopback HTTPS server and checks the JSON
 * answers, the error texts and the requests the server saw. A request is created first, which
 * yields its `rid`; that `rid` is then sent, read part by part or cancelled. The fixture wraps
 * these steps: `run` is used where a test can wait for the answer, `start` where several sends
 * must be under way together. Tests fill `routes` before they send, and set `release` to let the
 * held "/hang" requests finish.
 */
#include "shell/http_fetch.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/elastic_pool.h"
#include "fixtures/https_server.h"

namespace kestrine::shell {
namespace {

using testing::HttpsServer;
using testing::response;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::TestCa;

// "elsewhere.test" matches no pattern in `rule_set`, yet the loopback server answers for it too. A
// request that slipped past the scope would therefore turn up in `server.requests()` instead of
// merely failing to connect.
const std::vector<std::string> kHosts = {"api.catalog.test", "releases.test", "elsewhere.test"};

// Grants window "main" the five operations, all under scope 1. Create, send, read and both cancels
// are authorized separately, so an operation left out of the list would make `scopes_for` fail the
// test that uses it.
AccessRuleSet rule_set() {
  AccessRuleSet set;
  Grant grant;
  grant.windows = {"main"};
  grant.scope_id = 1;
  for (std::string op : {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
    set.allowed["plugin:http|" + op] = {grant};
  }
  // The key 1 has to equal `grant.scope_id` above, as that number is the only tie between the
  // grants and these URL patterns. One host is open as a whole, the other only below
  // "/releases/loader/", which lets the tests tell a wrong path from a wrong host.
  set.scopes[1] = Scope{{json::Value(json::Object{{"url", json::Value("https://api.catalog.test/*")}}),
                         json::Value(json::Object{{"url", json::Value("https://releases.test/releases/loader/*")}})},
                        {}};
  return set;
}

// The page's fetch against a loopback server that answers for every host of kHosts.
class HttpFetchTest : public ::testing::Test {
 protected:
  TestCa ca{kHosts};
  // Raw responses by "host + target"; anything else answers 404. "/hang" answers once `release`
  // is set.
  std::map<std::string, std::string> routes;
  // Atomic because the test thread sets it while handlers for "/hang" are polling it on other
  // threads. `routes` has no such protection, so a test must finish filling it before its first
  // request goes out.
  std::atomic<bool> release{false};
  // The handler uses `routes` and `release`, and the server is built from `ca`, so all three are
  // declared before it. Members are destroyed in reverse order, so they also outlive the server.
  HttpsServer server{ca, [this](const SeenRequest& r, ServerConnection& c) {
                       if (r.target == "/hang") {
                         // Looks at `release` again after each wait of 10 ms, and gives up once
                         // `wait` returns false, so a handler need not stay here until a test sets
                         // the flag.
                         while (!release && c.wait(std::chrono::milliseconds(10))) {
                         }
                         c.write(response(200, "late"));
                         return;
                       }
                       // The key is the Host header directly followed by the target, for example
                       // "api.catalog.test" + "/x" gives "api.catalog.test/x". A request without a
                       // Host header is looked up by its target alone.
                       auto found = routes.find(r.header("Host").value_or("") + r.target);
                       c.write(found == routes.end() ? response(404, "no such route") : found->second);
                     }};
  AccessRules rules{rule_set(), {}};
  // Declared last and so destroyed first, while the server, the certificates and the rules it was
  // used with still exist. The settings are built in a lambda because the transport has to be set
  // before the constructor receives them.
  HttpFetches fetches{[this] {
    http::ClientSettings settings;
    settings.transport = testing::loopback_transport(kHosts, server, ca);
    return settings;
  }()};

  // Asks the rules as the window "main" would. A refusal is recorded as a test failure, and empty
  // scopes are returned so that the caller can go on without dereferencing a missing value.
  CallScopes scopes_for(std::string_view operation) {
    auto scopes = rules.authorize(fmt::format("plugin:http|{}", operation), Caller{"main", "main", true, ""});
    EXPECT_TRUE(scopes);
    return scopes ? *scopes : CallScopes{};
  }

  // Passes the arguments as JSON text, the way `start` does, and returns the answer itself, so the
  // calling test waits for the operation to end.
  Result<json::Value> call(std::string_view operation, const json::Value& args) {
    return fetches.run(operation, PluginArgs(operation, json::write(args)), rules, scopes_for(operation));
  }

  // Starts the operation and hands back its answer to come.
  std::shared_future<Result<json::Value>> start(std::string_view operation, const json::Value& rid) {
    // The callback may run after this function has returned, so it shares ownership of the
    // promise. The shared pointer also keeps the lambda copyable, which a captured promise would
    // not. The callback must run just once, since a second `set_value` throws.
    auto answer = std::make_shared<std::promise<Result<json::Value>>>();
    auto future = answer->get_future().share();
    fetches.start(operation, PluginArgs(operation, json::write(json::Object{{"rid", rid}})), rules,
                  scopes_for(operation), [answer](Result<json::Value> result) { answer->set_value(std::move(result)); });
    return future;
  }

  // Puts `url` into `extra` last, so it replaces a "url" entry the caller may have passed. On
  // success the value returned is the new request's `rid`; nothing has been sent yet.
  Result<json::Value> create(std::string_view url, json::Object extra = {}) {
    extra["url"] = json::Value(url);
    return call("fetch", json::Value(json::Object{{"clientConfig", json::Value(std::move(extra))}}));
  }

  Result<json::Value> with_rid(std::string_view operation, const json::Value& rid) {
    return call(operation, json::Value(json::Object{{"rid", rid}}));
  }

  // Creates and sends; the answer of fetch_send.
  Result<json::Value> fetch(std::string_view url) {
    KS_TRY_ASSIGN(rid, create(url));
    return with_rid("fetch_send", rid);
  }

  // Reads the body part by part until the last; each part's size is kept in `sizes`.
  Result<std::string> read_body(const json::Value& rid, std::vector<size_t>* sizes = nullptr) {
    std::string body;
    for (;;) {
      // A failed read ends the loop and becomes the result, and the parts read so far are dropped.
      // The test of the body limit relies on this to see the error text.
      KS_TRY_ASSIGN(part, with_rid("fetch_read_body", rid));
      std::string bytes = base64_decode(*part.as_object()->at("data").as_string());
      if (sizes != nullptr) sizes->push_back(bytes.size());
      body += bytes;
      // Checked only after the bytes were appended, because the part marked as done can carry data
      // itself.
      if (*part.as_object()->at("done").as_bool()) return body;
    }
  }

  // Gathers six bits per character and emits three bytes for every four characters. For example
  // "aAD/" gives the values 26, 0, 3 and 63, which make 0x6800FF and so the bytes 0x68, 0x00 and
  // 0xFF. Written here by hand, so the check does not depend on the encoder under test.
  static std::string base64_decode(std::string_view text) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    EXPECT_EQ(text.size() % 4, 0u) << "Base64 text is padded";
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Indexed through `unsigned char`, as a plain `char` above 127 may be negative and would index
    // before the array. Characters outside the alphabet keep the value -1.
    std::array<int, 256> values;
    values.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    bool valid = true;
    for (char c : text) {
      int value = values[static_cast<unsigned char>(c)];
      valid = valid && value >= 0;
      // For an unknown character the value -1 is masked to 63, which keeps the shift register
      // within its 24 bits. The result is then wrong, but `valid` remembers it and the check after
      // the loop reports it.
      bits = (bits << 6) | static_cast<std::uint32_t>(value & 63);
      if (++count == 4) {
        bytes.push_back(static_cast<char>(bits >> 16));
        bytes.push_back(static_cast<char>(bits >> 8));
        bytes.push_back(static_cast<char>(bits));
        bits = 0;
        count = 0;
      }
    }
    EXPECT_TRUE(valid) << "not Base64";
    // Two characters left over hold 12 bits: one byte and four filler bits. "eA==" gives 30 and 0,
    // so `bits` is 1920, and shifted right by four it is 120, the letter x.
    if (count == 2) bytes.push_back(static_cast<char>(bits >> 4));
    // Three characters left over hold 18 bits: two bytes and two filler bits. "aGk=" gives 26, 6
    // and 36, from which the two shifts take 104 and 105, the text "hi".
    if (count == 3) {
      bytes.push_back(static_cast<char>(bits >> 10));
      bytes.push_back(static_cast<char>(bits >> 2));
    }
    return bytes;
  }
};

TEST_F(HttpFetchTest, SendsTheRequestAndReadsTheAnswer) {
  // The body contains a zero byte and 0xFF, so its length of 9 is given explicitly; without it the
  // string would end at the zero. Both bytes would also show a body treated as text somewhere on
  // the way.
  routes["releases.test/releases/loader/manifest.json"] =
      response(200, std::string("{\"v\":1}\0\xff", 9), {{"Content-Type", "application/json"}});
  // The request body is passed as an array of byte values: 104, 0 and 255 must reach the server as
  // "h\0\xff". Headers are passed as an array of name and value pairs.
  auto rid = create("https://releases.test/releases/loader/manifest.json",
                    {{"method", json::Value("POST")},
                     {"headers", json::Value(json::Array{json::Value(json::Array{json::Value("X-Test"), json::Value("yes")})})},
                     {"data", json::Value(json::Array{json::Value(104), json::Value(0), json::Value(255)})}});
  ASSERT_TRUE(rid) << rid.error().message;

  auto head = with_rid("fetch_send", *rid);
  ASSERT_TRUE(head) << head.error().message;
  const json::Object& answer = *head->as_object();
  EXPECT_EQ(*answer.at("status").as_unsigned(), 200u);
  EXPECT_EQ(*answer.at("statusText").as_string(), "OK");
  EXPECT_EQ(*answer.at("url").as_string(), "https://releases.test/releases/loader/manifest.json");
  EXPECT_EQ(*answer.at("rid").as_unsigned(), *rid->as_unsigned());
  // Searches the whole list, since the answer may carry other headers and their order is not part
  // of what is tested.
  bool typed = false;
  for (const json::Value& header : *answer.at("headers").as_array()) {
    typed = typed || (*header.as_array()->at(0).as_string() == "Content-Type" &&
                      *header.as_array()->at(1).as_string() == "application/json");
  }
  EXPECT_TRUE(typed);

  auto body = read_body(*rid);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, std::string("{\"v\":1}\0\xff", 9));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, std::string("h\0\xff", 3));
  EXPECT_EQ(seen[0].header("X-Test"), "yes");

  // The request is used up once its body was read.
  EXPECT_EQ(with_rid("fetch_read_body", *rid).error().message,
            fmt::format("There is no request {}.", *rid->as_unsigned()));
}

TEST_F(HttpFetchTest, RefusesAddressesOutsideTheScopeBeforeAnyRequest) {
  // Addresses are judged after parsing, not as plain text. Scheme and host ignore case and 443 is
  // the default port of HTTPS, so the second entry is allowed. "/releases/loader/../../secret"
  // resolves to "/secret" and falls outside. A backslash counts as a slash in such URLs, which
  // makes the host of the eighth entry evil.test, with the rest as its path.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://releases.test/releases/loader/manifest.json", true},
      {"HTTPS://API.Catalog.TEST:443/api/mods", true},
      {"https://releases.test/releases/loader/../../secret", false},
      {"https://releases.test/releases/other/x", false},
      {"http://releases.test/releases/loader/manifest.json", false},
      {"https://api.catalog.test:8443/api", false},
      {"https://elsewhere.test/releases/loader/x", false},
      {"https://evil.test\\@api.catalog.test/", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) {
    auto rid = create(url);
    if (allowed) {
      EXPECT_TRUE(rid) << url << ": " << rid.error().message;
    } else {
      ASSERT_FALSE(rid) << url;
      // The message repeats the address exactly as the page wrote it, not in its parsed form.
      EXPECT_EQ(rid.error().message, fmt::format("url not allowed on the configured scope: {}", url));
    }
  }
  // Holds for the two allowed addresses as well: creating a request contacts no host.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpFetchTest, HoldsEveryRedirectHopToTheScope) {
  // The chain covers both forms of Location: "/b" is resolved against the current host, and the
  // second hop moves to another host that the scope also allows.
  routes["api.catalog.test/a"] = response(302, "", {{"Location", "/b"}});
  routes["api.catalog.test/b"] = response(301, "", {{"Location", "https://releases.test/releases/loader/c"}});
  routes["releases.test/releases/loader/c"] = response(200, "arrived");
  routes["api.catalog.test/away"] = response(302, "", {{"Location", "https://elsewhere.test/x"}});
  routes["api.catalog.test/plain"] = response(307, "", {{"Location", "http://api.catalog.test/x"}});
  routes["api.catalog.test/up"] = response(302, "", {{"Location", "https://releases.test/releases/loader/../x"}});

  auto followed = fetch("https://api.catalog.test/a");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(*followed->as_object()->at("url").as_string(), "https://releases.test/releases/loader/c");

  // Each pair holds the address asked for and the hop named in the error. The hop appears
  // resolved, so the Location "/releases/loader/../x" is reported as "/releases/x".
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"https://api.catalog.test/away", "https://elsewhere.test/x"},
      {"https://api.catalog.test/plain", "http://api.catalog.test/x"},
      {"https://api.catalog.test/up", "https://releases.test/releases/x"},
  };
  for (const auto& [url, hop] : refused) {
    auto answer = fetch(url);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().message, fmt::format("url not allowed on the configured scope: {}", hop));
  }
  // The first hops did reach the server, as they are in scope. What must be absent is a request
  // for a refused target, which shows that the check comes before the hop is followed.
  for (const SeenRequest& seen : server.requests()) {
    EXPECT_NE(seen.header("Host"), "elsewhere.test");
    EXPECT_NE(seen.target, "/releases/x");
  }
}

TEST_F(HttpFetchTest, CancelledRequestsAndBodiesAreGone) {
  routes["api.catalog.test/x"] = response(200, "body");

  auto unsent = create("https://api.catalog.test/x");
  ASSERT_TRUE(unsent);
  EXPECT_TRUE(with_rid("fetch_cancel", *unsent));
  // A cancelled request is forgotten altogether, so sending it gives the same error as an unknown
  // number. A request that was sent but not read is still known, and a second send gets a
  // different message below.
  EXPECT_EQ(with_rid("fetch_send", *unsent).error().message,
            fmt::format("There is no request {}.", *unsent->as_unsigned()));
  EXPECT_TRUE(server.requests().empty());

  auto sent = create("https://api.catalog.test/x");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(with_rid("fetch_send", *sent));
  EXPECT_EQ(with_rid("fetch_send", *sent).error().message,
            fmt::format("The request {} was sent already.", *sent->as_unsigned()));
  EXPECT_TRUE(with_rid("fetch_cancel_body", *sent));
  EXPECT_FALSE(with_rid("fetch_read_body", *sent));
}

// An answer keeps its connection open until its body is read or dropped; abandoned requests must
// not pile up.
TEST_F(HttpFetchTest, TheOldestAbandonedRequestsAreLetGo) {
  routes["api.catalog.test/x"] = response(200, "body");
  auto answered = fetch("https://api.catalog.test/x");
  ASSERT_TRUE(answered) << answered.error().message;
  // Kept as a copy because the test needs the number after the request itself has been let go.
  const json::Value first = answered->as_object()->at("rid");

  std::vector<json::Value> unsent;
  for (int i = 0; i < 64; ++i) {
    auto rid = create("https://api.catalog.test/x");
    ASSERT_TRUE(rid) << rid.error().message;
    unsent.push_back(*rid);
  }
  // 65 idle requests: the oldest, the unread answer, is gone; the others are all still there.
  auto gone = with_rid("fetch_read_body", first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, fmt::format("There is no request {}.", *first.as_unsigned()));
  // This is the next oldest after the dropped one. That it can still be sent shows that only as
  // many requests were let go as the cap required.
  auto oldest_unsent = with_rid("fetch_send", unsent.front());
  ASSERT_TRUE(oldest_unsent) << oldest_unsent.error().message;
  auto body = read_body(unsent.front());
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "body");
  EXPECT_TRUE(with_rid("fetch_send", unsent.back()));
}

// A body travels as Base64 text in parts of a bounded size, never whole: the bytes held for one
// read stay small whatever the body's size.
TEST_F(HttpFetchTest, BodiesArriveInBoundedBase64Parts) {
  std::string body;
  // The factor 7919 is odd, so the sequence runs through all 256 byte values before it repeats: 0,
  // 239, 222 and so on. The size is two full parts and 1000 bytes, which forces a short last part.
  for (size_t i = 0; body.size() < 2 * kBodyPartBytes + 1000; ++i) body.push_back(static_cast<char>((i * 7919) % 256));
  routes["api.catalog.test/large"] = response(200, body);
  routes["api.catalog.test/empty"] = response(200, "");

  auto head = fetch("https://api.catalog.test/large");
  ASSERT_TRUE(head) << head.error().message;
  std::vector<size_t> sizes;
  auto read = read_body(head->as_object()->at("rid"), &sizes);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, body);
  // Exactly three reads: the short part is itself marked as done, and no empty part follows it.
  EXPECT_EQ(sizes, (std::vector<size_t>{kBodyPartBytes, kBodyPartBytes, 1000}));
  EXPECT_EQ(with_rid("fetch_read_body", head->as_object()->at("rid")).error().message,
            fmt::format("There is no request {}.", *head->as_object()->at("rid").as_unsigned()));

  // An empty body still takes one read, which returns no data and is already done. Without that
  // part a page would have no sign that the body had ended.
  auto empty = fetch("https://api.catalog.test/empty");
  ASSERT_TRUE(empty) << empty.error().message;
  auto part = with_rid("fetch_read_body", empty->as_object()->at("rid"));
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(*part, json::Value(json::Object{{"data", json::Value("")}, {"done", json::Value(true)}}));
}

TEST_F(HttpFetchTest, BodiesOverTheLimitAreRefused) {
  // One byte above the limit, the smallest size that must be refused.
  const std::string over(kMaxPageFetchBody + 1, 'b');
  routes["api.catalog.test/announced"] = response(200, over);
  // No length announced: the body ends when the connection closes, and is refused on the way.
  routes["api.catalog.test/unannounced"] = testing::response_head(200) + over;
  const std::string too_large = "The response body exceeds the 16777216-byte limit.";

  for (std::string url : {"https://api.catalog.test/announced", "https://api.catalog.test/unannounced"}) {
    // The send succeeds in both cases, even where the length is announced. The refusal arrives
    // only when the body is read.
    auto head = fetch(url);
    ASSERT_TRUE(head) << head.error().message;
    auto refused = read_body(head->as_object()->at("rid"));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().message, too_large) << url;
    // The request is gone with its connection.
    EXPECT_FALSE(with_rid("fetch_read_body", head->as_object()->at("rid")));
  }
}

// Requests nobody answers hold the fetches' own lane, a bounded number of threads, and count
// against the cap while they are being sent: past it a new request is refused, and the pool the
// program's commands run on is not touched.
TEST_F(HttpFetchTest, RequestsBeingSentCountAgainstTheCapAndEachReachesTheHost) {
  std::vector<json::Value> rids;
  std::vector<std::shared_future<Result<json::Value>>> sends;
  for (size_t i = 0; i < kMaxPageFetches; ++i) {
    auto rid = create("https://api.catalog.test/hang");
    ASSERT_TRUE(rid) << i << ": " << rid.error().message;
    rids.push_back(*rid);
    // Has to be `start`: `run` would wait here for an answer that comes only after `release` is
    // set.
    sends.push_back(start("fetch_send", *rid));
  }
  // Room is made only by dropping idle requests. All of those held here are still being sent, so
  // none can be dropped and the new one is refused.
  auto refused = create("https://api.catalog.test/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Too many requests are under way (64 at most). Try again once one of them has finished.");

  // Every send reaches the host at once: lane threads waiting on the network leave room for more.
  for (int i = 0; i < 4000 && server.requests().size() < kMaxPageFetches; ++i) {
    // At most 4000 waits of 5 ms, roughly 20 seconds, so a send that never arrives fails the count
    // below instead of hanging the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.requests().size(), kMaxPageFetches);

  // Meanwhile the shared pool runs work at once, and cancelling answers on the caller's thread.
  std::promise<void> ran;
  ElasticPool::shared().spawn([&ran] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_TRUE(with_rid("fetch_cancel", rids.back()));
  EXPECT_FALSE(create("https://api.catalog.test/x"));  // a cancelled send holds its place until it ends

  release = true;
  for (size_t i = 0; i < sends.size(); ++i) {
    const auto& answer = sends[i].get();
    // The last send is the one cancelled above, so it must fail although the server now answers;
    // the others get their normal answer.
    if (i + 1 == sends.size()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, "The request was cancelled.");
    } else {
      ASSERT_TRUE(answer) << i << ": " << answer.error().message;
      EXPECT_EQ(*answer->as_object()->at("status").as_unsigned(), 200u);
    }
  }
  // Answered requests are idle: once the cap is reached, a new request lets the oldest go.
  for (int i = 0; i < 2; ++i) {
    auto later = create("https://api.catalog.test/x");
    ASSERT_TRUE(later) << later.error().message;
  }
  EXPECT_FALSE(with_rid("fetch_read_body", rids.front()));
  auto body = read_body(rids[1]);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "late");
}

// More requests held by one host than the lane has threads do not hold up a request to another.
TEST_F(HttpFetchTest, AHostHoldingRequestsDoesNotDelayAnother) {
  routes["releases.test/releases/loader/manifest.json"] = response(200, "manifest");
  // Four more than the lane has threads: if each waiting request occupied a thread, the last four
  // would never reach the server and the count below would fall short.
  constexpr size_t kHeld = kPageFetchLaneThreads + 4;
  std::vector<std::shared_future<Result<json::Value>>> sends;
  for (size_t i = 0; i < kHeld; ++i) {
    auto rid = create("https://api.catalog.test/hang");
    ASSERT_TRUE(rid) << rid.error().message;
    sends.push_back(start("fetch_send", *rid));
  }
  for (int i = 0; i < 4000 && server.requests().size() < kHeld; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.requests().size(), kHeld);

  auto rid = create("https://releases.test/releases/loader/manifest.json");
  ASSERT_TRUE(rid) << rid.error().message;
  auto answered = start("fetch_send", *rid);
  // A bounded wait, so a request stuck behind the held ones fails the test after 20 seconds. The
  // future is shared, which allows `get` to be called again below.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(answered.get()) << answered.get().error().message;
  auto body = read_body(*rid);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "manifest");
  // The others were still held meanwhile.
  for (const auto& send : sends) EXPECT_NE(send.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Lets the held requests finish, so the test can also check that waiting did them no harm.
  release = true;
  for (const auto& send : sends) EXPECT_TRUE(send.get());
}

TEST_F(HttpFetchTest, StopsAfterTheAllowedNumberOfRedirects) {
  routes["api.catalog.test/a"] = response(302, "", {{"Location", "/b"}});
  routes["api.catalog.test/b"] = response(302, "", {{"Location", "/c"}});
  routes["api.catalog.test/c"] = response(200, "end");
  // Reaching "/c" takes two redirects. A limit of 1 is used up at "/b" and the send fails; a limit
  // of 2 is just enough, so the limit itself is still allowed.
  for (std::uint64_t limit : {1u, 2u}) {
    auto rid = create("https://api.catalog.test/a", {{"maxRedirections", json::Value(limit)}});
    ASSERT_TRUE(rid);
    auto answer = with_rid("fetch_send", *rid);
    EXPECT_EQ(answer.has_value(), limit == 2) << limit;
  }
}

}  // namespace
}  // namespace kestrine::shell
