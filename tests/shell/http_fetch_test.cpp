#include "shell/http_fetch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/https_server.h"

namespace kestrine::shell {
namespace {

using testing::HttpsServer;
using testing::response;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::TestCa;

const std::vector<std::string> kHosts = {"api.catalog.test", "releases.test", "elsewhere.test"};

AccessRuleSet rule_set() {
  AccessRuleSet set;
  Grant grant;
  grant.windows = {"main"};
  grant.scope_id = 1;
  for (std::string op : {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
    set.allowed["plugin:http|" + op] = {grant};
  }
  set.scopes[1] = Scope{{json::Value(json::Object{{"url", json::Value("https://api.catalog.test/*")}}),
                         json::Value(json::Object{{"url", json::Value("https://releases.test/releases/loader/*")}})},
                        {}};
  return set;
}

// The page's fetch against a loopback server that answers for every host of kHosts.
class HttpFetchTest : public ::testing::Test {
 protected:
  TestCa ca{kHosts};
  // Raw responses by "host + target"; anything else answers 404.
  std::map<std::string, std::string> routes;
  HttpsServer server{ca, [this](const SeenRequest& r, ServerConnection& c) {
                       auto found = routes.find(r.header("Host").value_or("") + r.target);
                       c.write(found == routes.end() ? response(404, "no such route") : found->second);
                     }};
  AccessRules rules{rule_set(), {}};
  HttpFetches fetches{[this] {
    http::ClientSettings settings;
    settings.transport = testing::loopback_transport(kHosts, server, ca);
    return settings;
  }()};

  Result<json::Value> call(std::string_view operation, const json::Value& args) {
    auto scopes = rules.authorize(fmt::format("plugin:http|{}", operation), Caller{"main", "main", true, ""});
    EXPECT_TRUE(scopes);
    PluginArgs plugin_args(operation, json::write(args));
    return fetches.run(operation, plugin_args, rules, scopes ? *scopes : CallScopes{});
  }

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
};

std::string text_of(const json::Value& bytes) {
  std::string text;
  for (const json::Value& byte : *bytes.as_array()) text.push_back(static_cast<char>(*byte.as_unsigned()));
  return text;
}

TEST_F(HttpFetchTest, SendsTheRequestAndReadsTheAnswer) {
  routes["releases.test/releases/loader/manifest.json"] =
      response(200, std::string("{\"v\":1}\0\xff", 9), {{"Content-Type", "application/json"}});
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
  bool typed = false;
  for (const json::Value& header : *answer.at("headers").as_array()) {
    typed = typed || (*header.as_array()->at(0).as_string() == "Content-Type" &&
                      *header.as_array()->at(1).as_string() == "application/json");
  }
  EXPECT_TRUE(typed);

  auto body = with_rid("fetch_read_body", *rid);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(text_of(*body), std::string("{\"v\":1}\0\xff", 9));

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
      EXPECT_EQ(rid.error().message, fmt::format("url not allowed on the configured scope: {}", url));
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpFetchTest, HoldsEveryRedirectHopToTheScope) {
  routes["api.catalog.test/a"] = response(302, "", {{"Location", "/b"}});
  routes["api.catalog.test/b"] = response(301, "", {{"Location", "https://releases.test/releases/loader/c"}});
  routes["releases.test/releases/loader/c"] = response(200, "arrived");
  routes["api.catalog.test/away"] = response(302, "", {{"Location", "https://elsewhere.test/x"}});
  routes["api.catalog.test/plain"] = response(307, "", {{"Location", "http://api.catalog.test/x"}});
  routes["api.catalog.test/up"] = response(302, "", {{"Location", "https://releases.test/releases/loader/../x"}});

  auto followed = fetch("https://api.catalog.test/a");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(*followed->as_object()->at("url").as_string(), "https://releases.test/releases/loader/c");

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
  auto oldest_unsent = with_rid("fetch_send", unsent.front());
  ASSERT_TRUE(oldest_unsent) << oldest_unsent.error().message;
  auto body = with_rid("fetch_read_body", unsent.front());
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(text_of(*body), "body");
  EXPECT_TRUE(with_rid("fetch_send", unsent.back()));
}

TEST_F(HttpFetchTest, StopsAfterTheAllowedNumberOfRedirects) {
  routes["api.catalog.test/a"] = response(302, "", {{"Location", "/b"}});
  routes["api.catalog.test/b"] = response(302, "", {{"Location", "/c"}});
  routes["api.catalog.test/c"] = response(200, "end");
  for (std::uint64_t limit : {1u, 2u}) {
    auto rid = create("https://api.catalog.test/a", {{"maxRedirections", json::Value(limit)}});
    ASSERT_TRUE(rid);
    auto answer = with_rid("fetch_send", *rid);
    EXPECT_EQ(answer.has_value(), limit == 2) << limit;
  }
}

}  // namespace
}  // namespace kestrine::shell
