/*
 * Runs the HTTP client against a real TLS server on the loopback address. Each test sets the
 * handler that decides the server's answer, builds a client from the shared settings, sends a
 * request, and checks both the response and what the server saw. The cases cover headers,
 * certificates, redirects, body limits and the several time limits. A failure's kind tells where
 * it struck: in building the request, in sending it, in following a redirect, or in reading the
 * body. Sending succeeds once the response head is in, so a fault in the body shows only while the
 * body is read.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "fixtures/https_server.h"

namespace kestrine::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::response;
using testing::response_head;
using testing::SeenRequest;
using testing::ServerConnection;
using testing::TestCa;

// One server behind two names; the tests say what it answers.
class HttpTest : public ::testing::Test {
 protected:
  // Declared first because the server is built from it; its certificate covers just these two
  // names.
  TestCa ca{{"api.test", "other.test"}};
  testing::Handler handler = [](const SeenRequest&, ServerConnection& c) { c.write(response(200, "ok")); };
  // Looks the handler up at each request instead of copying it, so a test can assign a new one
  // while the server is already running.
  HttpsServer server{ca, [this](const SeenRequest& r, ServerConnection& c) { handler(r, c); }};

  ClientSettings settings() const {
    ClientSettings s;
    // Leads both names to the local server and makes the client accept the test CA, so the tests
    // can use ordinary https addresses.
    s.transport = testing::loopback_transport({"api.test", "other.test"}, server, ca);
    s.connect_timeout = 5s;
    return s;
  }
  Client client(ClientSettings s) const { return Client::create(std::move(s)).value(); }
  Client client() const { return client(settings()); }
};

// Leaves the method at its default, which is GET.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Joins the parts until an empty one, which marks the end of the body. A failed read is reported
// as a test failure and ends the loop too, returning what had arrived; EXPECT is used because
// ASSERT cannot stand in a function that returns a value.
std::string read_all(Response& r) {
  std::string body;
  for (;;) {
    auto part = r.read_part();
    EXPECT_TRUE(part) << part.error().message;
    if (!part || part->empty()) return body;
    body += *part;
  }
}

TEST(HttpStatusTest, ReadsCodesWithTheirStandardPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(302), "302 Found");
  // A code without a standard phrase still gives a text, whatever its class: 599 and 299 read
  // alike.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST_F(HttpTest, AnswersStatusHeadersAndBodyAsSent) {
  handler = [](const SeenRequest&, ServerConnection& c) {
    // The same header twice, in different case and with different values, to show that lookup
    // ignores case and which one wins.
    c.write(response(404, "missing", {{"X-RL-Hourly-Remaining", "99"}, {"x-rl-hourly-remaining", "98"}}));
  };
  ClientSettings s = settings();
  s.user_agent = "Kestrine-Manager/0.3.0";
  s.default_headers = {{"Application-Name", "Kestrine"}};
  Request request = get("https://api.test/v1/x?y=1");
  request.headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}};
  auto r = client(s).send(request);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status(), 404);
  EXPECT_EQ(r->header("X-RL-HOURLY-REMAINING"), "99");  // the first of a repeated header
  EXPECT_EQ(r->content_length(), 7u);
  EXPECT_EQ(read_all(*r), "missing");

  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/x?y=1");
  EXPECT_EQ(seen.header("Host"), "api.test");
  EXPECT_EQ(seen.header("User-Agent"), "Kestrine-Manager/0.3.0");
  EXPECT_EQ(seen.header("Application-Name"), "Kestrine");
  EXPECT_EQ(seen.header("Authorization"), "Bearer t");
  // A header with an empty value is sent as such and not dropped.
  EXPECT_EQ(seen.header("X-Empty"), "");
}

TEST_F(HttpTest, RefusesHeadersThatWouldSplitTheRequest) {
  Request request = get("https://api.test/");
  // Sent as it stands, the line break would start a second header, so the request must fail while
  // it is built and the server must see nothing.
  request.headers = {{"Authorization", "Bearer a\nInjected: 1"}};
  auto r = client().send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Build);
  EXPECT_TRUE(server.requests().empty());

  ClientSettings s = settings();
  // A blank is not allowed in a header name. Default headers are checked when the client is
  // created, before any request.
  s.default_headers = {{"Bad Name", "x"}};
  EXPECT_FALSE(Client::create(s));
}

// A large POST goes out at once: libcurl would otherwise wait for a "100 Continue" first.
TEST_F(HttpTest, PostsABodyWithoutExpectContinue) {
  std::string body(2 * 1024 * 1024, 'b');
  Request request = get("https://api.test/form");
  request.method = "POST";
  request.body = body;
  auto r = client().send(request);
  ASSERT_TRUE(r) << r.error().message;
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body.size(), body.size());
  EXPECT_FALSE(seen.header("Expect"));
}

TEST_F(HttpTest, VerifiesTheServerCertificate) {
  ClientSettings untrusted = settings();
  untrusted.transport.ca_file.reset();  // the system's store does not know the test CA
  auto r = client(untrusted).send(get("https://api.test/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Send);
  // Only the start is compared, since the rest is the TLS library's own wording.
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url (https://api.test/): ")) << r.error().message;

  // A name the certificate does not carry.
  ClientSettings wrong_name = settings();
  // Routes the unknown name to the same server while the CA stays accepted, so the connection is
  // made and only the name check can fail.
  wrong_name.transport.routes.push_back(Route{"unnamed.test", 443, "127.0.0.1", server.port()});
  EXPECT_FALSE(client(wrong_name).send(get("https://unnamed.test/")));
}

TEST_F(HttpTest, NeverFollowsARedirectItself) {
  handler = [](const SeenRequest&, ServerConnection& c) {
    c.write(response(302, "", {{"Location", "/elsewhere/../next"}}));
  };
  auto r = client().send(get("https://api.test/dir/start"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status(), 302);
  ASSERT_TRUE(r->redirect_target());
  // The relative Location is resolved against the request's address and its dots are removed:
  // /elsewhere/../next becomes /next.
  EXPECT_EQ(r->redirect_target()->href(), "https://api.test/next");
  // One request only: the target is reported to the caller but not fetched.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpTest, FollowsRedirectsOnlyAsThePolicyAllows) {
  // The chain is /start, then /second on the other host by a 303, then /third by a 307. The last
  // answer's body is the method it was asked with.
  handler = [](const SeenRequest& r, ServerConnection& c) {
    if (r.target == "/start") c.write(response(303, "", {{"Location", "https://other.test/second"}}));
    else if (r.target == "/second") c.write(response(307, "", {{"Location", "/third"}}));
    else c.write(response(200, r.method));
  };
  std::vector<std::pair<std::string, size_t>> decisions;
  // The policy is asked before each hop with the target and the number of requests made so far, 1
  // and then 2; success lets the hop go ahead.
  auto record = [&](const Url& target, size_t requested) -> Status {
    decisions.emplace_back(target.href(), requested);
    return {};
  };
  Request request = get("https://api.test/start");
  // Starts as a POST with a body, a content type and credentials, so that each of them can be seen
  // to fall away at the first hop.
  request.method = "POST";
  request.body = "form";
  request.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}};
  auto r = client().send_following(request, record);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_all(*r), "GET");  // 303 continues as a GET; 307 keeps that method
  EXPECT_EQ(decisions, (std::vector<std::pair<std::string, size_t>>{{"https://other.test/second", 1},
                                                                     {"https://other.test/third", 2}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_FALSE(seen[1].header("Content-Type"));
  EXPECT_FALSE(seen[1].header("Authorization"));  // another origin gets no credentials

  // A refusal names the redirecting address, with the policy's reason as the cause.
  auto refused = client().send_following(get("https://api.test/start"), [](const Url&, size_t) -> Status {
    return fail("not this one");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Redirect);
  EXPECT_EQ(refused.error().message, "error following redirect for url (https://api.test/start): not this one");
}

TEST_F(HttpTest, StreamsALargeBodyIntact) {
  std::string body;
  // Running numbers instead of one repeated character, so that a lost, doubled or swapped piece
  // changes the digest.
  for (int i = 0; body.size() < 8 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  handler = [&body](const SeenRequest&, ServerConnection& c) { c.write(response(200, body)); };
  auto r = client().send(get("https://api.test/big"));
  ASSERT_TRUE(r) << r.error().message;
  Sha256 digest;
  uint64_t received = 0;
  for (;;) {
    auto part = r->read_part();
    ASSERT_TRUE(part) << part.error().message;
    if (part->empty()) break;
    // Parts stay at 64 KiB or less, so a reader never has to hold the whole body.
    EXPECT_LE(part->size(), 64u * 1024);
    received += part->size();
    digest.update(*part);
  }
  EXPECT_EQ(received, body.size());
  EXPECT_EQ(digest.finish_hex(), sha256_hex(body));
}

TEST_F(HttpTest, ReadsABodyUpToItsLimit) {
  handler = [](const SeenRequest& r, ServerConnection& c) {
    std::string body(1000, 'x');
    if (r.target == "/announced") c.write(response(200, body));
    else c.write(response_head(200) + body);  // no length announced
  };
  const char* kTooLarge = "too large";
  // The limit is inclusive: 1000 bytes pass a limit of 1000, while 999 refuses them below.
  auto exact = client().send(get("https://api.test/open"))->read_body(1000, kTooLarge);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1000u);
  // The same failure is due whether the size is known from the head or shows only as the bytes
  // arrive.
  for (const char* path : {"/open", "/announced"}) {
    auto over = client().send(get(std::string("https://api.test") + path))->read_body(999, kTooLarge);
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind, FailureKind::TooLarge);
    EXPECT_EQ(over.error().message, kTooLarge);
  }
}

TEST_F(HttpTest, AStallEndsTheRequestAfterTheIdleTime) {
  // Sends either nothing or the head with 5 of the 10 announced bytes, then holds the connection
  // open, so only the client's idle time can end the wait.
  handler = [](const SeenRequest& r, ServerConnection& c) {
    if (r.target == "/body") c.write(response_head(200, {{"Content-Length", "10"}}) + "12345");
    c.wait(20s);
  };
  ClientSettings s = settings();
  s.idle_timeout = 200ms;

  auto head = client(s).send(get("https://api.test/head"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, FailureKind::Send);
  EXPECT_EQ(head.error().message,
            "error sending request for url (https://api.test/head): operation timed out: no data received for 200 ms");

  // The head arrives in time, so sending succeeds and the stall shows in the read.
  auto r = client(s).send(get("https://api.test/body"));
  ASSERT_TRUE(r) << r.error().message;
  std::string received;
  HttpResult<std::string> part;
  while ((part = r->read_part()) && !part->empty()) received += *part;
  // What came before the stall is still handed over; the failure follows as the next part, not as
  // an empty one that would look like a proper end.
  EXPECT_EQ(received, "12345");
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().kind, FailureKind::Body);
  EXPECT_EQ(part.error().message,
            "error reading the response body from url (https://api.test/body): operation timed out: no data received "
            "for 200 ms");
}

// A host that trickles bytes, in the head or in the body, keeps the idle time at bay but fails
// the minimum progress.
TEST_F(HttpTest, ATrickleBelowTheMinimumProgressFailsAsStalled) {
  handler = [](const SeenRequest& r, ServerConnection& c) {
    std::string head = response_head(200, {{"Content-Length", "100000"}});
    size_t sent = 0;
    if (r.target == "/body") {
      if (!c.write(head)) return;
      sent = head.size();
    }
    // One byte every 20 ms, the rest of the head first: far below 1 KiB in 300 ms.
    for (int i = 0; i < 1000 && c.wait(20ms); ++i) {
      // For /head, the head itself goes out byte by byte; for /body it has gone out whole, so each
      // byte here is body. At 20 ms a byte, about 15 arrive in 300 ms, against the 1024 required.
      if (!c.write(sent < head.size() ? head.substr(sent++, 1) : std::string("x"))) return;
    }
  };
  ClientSettings s = settings();
  // Far longer than the 20 ms between bytes, so the idle time cannot be what ends these requests.
  s.idle_timeout = 1s;
  s.minimum_progress = ClientSettings::MinimumProgress{1024, 300ms};

  auto head = client(s).send(get("https://api.test/head"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, FailureKind::Send);
  EXPECT_EQ(head.error().message,
            "error sending request for url (https://api.test/head): the transfer stalled: less than 1 KiB arrived in "
            "300 ms");

  auto r = client(s).send(get("https://api.test/body"));
  ASSERT_TRUE(r) << r.error().message;
  // The limit lies above the announced 100000 bytes, so the size cannot cause the failure.
  auto body = r->read_body(1'000'000, "too large");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, FailureKind::Body);
  EXPECT_EQ(body.error().message,
            "error reading the response body from url (https://api.test/body): the transfer stalled: less than 1 KiB "
            "arrived in 300 ms");
}

// A body that keeps trickling never stalls, but the total time limit still ends it.
TEST_F(HttpTest, TheTotalTimeLimitCoversTheBody) {
  handler = [](const SeenRequest&, ServerConnection& c) {
    if (!c.write(response_head(200))) return;
    while (c.write("x") && c.wait(50ms)) {
    }
  };
  ClientSettings s = settings();
  // A byte every 50 ms keeps well within this idle time, which leaves the 500 ms total to end the
  // transfer. About ten bytes arrive by then, far from the 1024 allowed below.
  s.idle_timeout = 1s;
  s.total_timeout = 500ms;
  auto r = client(s).send(get("https://api.test/trickle"));
  ASSERT_TRUE(r) << r.error().message;
  auto body = r->read_body(1024, "too large");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, FailureKind::Body);
}

TEST_F(HttpTest, ABodyCutShortFails) {
  handler = [](const SeenRequest&, ServerConnection& c) {
    // Announces 100 bytes but sends 9. The short text must come back as a failure and not pass for
    // a complete body.
    c.write(response_head(200, {{"Content-Length", "100"}}) + "only this");
  };
  auto r = client().send(get("https://api.test/cut"));
  ASSERT_TRUE(r);
  auto body = r->read_body(1000, "too large");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, FailureKind::Body);
}

}  // namespace
}  // namespace kestrine::http
