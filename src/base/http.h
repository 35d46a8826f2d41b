// The HTTP client every network feature uses (libcurl with OpenSSL underneath).
//
// - TLS is always verified. A redirect is never followed by the client itself: the response says
//   where it points, and send_following() takes the next hop only when the caller's policy says
//   so, hop by hop.
// - send() returns once the response head is in; the body is then pulled part by part, so a large
//   download never sits in memory and the caller can refuse it (size, digest) before reading on.
// - Time limits, the CA file and host routes are settings, so tests point the client at a
//   loopback server with a CA of their own.
//
// Calls block: they belong on the elastic pool's threads, never on the main thread; a thread that
// waits for the network does not count against its pool's bound. A client may be shared by
// threads; a Response is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.h"
#include "base/url.h"

namespace kestrine::http {

struct Header {
  std::string name;
  std::string value;
};

// What failed, for callers whose messages differ by it.
enum class FailureKind {
  Build,     // the client or the request could not be set up
  Send,      // no response head arrived: name resolution, connection, TLS, a time limit
  Redirect,  // a redirect the policy refused (the message names the address that redirected)
  Body,      // the body broke off, stalled or ran out of time after the head arrived
  TooLarge,  // read_body(): the body is longer than the caller's limit
};

struct HttpError {
  FailureKind kind = FailureKind::Send;
  std::string message;  // the client's description, shown to the user after a caller's prefix

  operator Error() const { return Error(message); }
};

template <class T>
using HttpResult = tl::expected<T, HttpError>;

// Sends a host's connections elsewhere while the URL, the Host header, TLS name checks and
// certificate verification keep the original name: "host:port" is reached at "address:to_port".
struct Route {
  std::string host;
  uint16_t port = 443;
  std::string address;
  uint16_t to_port = 443;
};

// What production never changes and tests replace.
struct Transport {
  std::vector<Route> routes;
  // Trust exactly the certificates of this PEM file instead of the system's store.
  std::optional<std::filesystem::path> ca_file;
};

struct ClientSettings {
  std::string user_agent;              // none sent when empty
  std::vector<Header> default_headers; // sent with every request, before the request's own
  // Name resolution, TCP and TLS handshakes.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Every single wait for data once connected: for the response head, then between body parts.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The whole exchange, from the start of the connection to the end of the body.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The least a transfer must receive once connected: fewer than `bytes` in any `period` of
  // waiting for it fails it as stalled, so a host that trickles a byte now and then to keep the
  // idle limit at bay still lets go. Time the reader spends elsewhere, or with the transfer
  // paused because it fell behind, does not count.
  struct MinimumProgress {
    uint64_t bytes = 0;
    std::chrono::milliseconds period{0};
  };
  std::optional<MinimumProgress> minimum_progress;
  Transport transport;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute; requested exactly as given
  std::vector<Header> headers;
  std::optional<std::string> body;
};

// The standard reason phrase of a status code ("Not Found"), or none.
std::optional<std::string_view> reason_phrase(long status);
// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_text(long status);

class Response {
 public:
  long status() const;
  // The URL this response answers.
  const std::string& url() const;
  // Every header line in order, names as sent.
  const std::vector<Header>& headers() const;
  // The first value of a header, its name matched ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The length the server announced (Content-Length), or none.
  std::optional<uint64_t> content_length() const;
  // For a redirect status (301, 302, 303, 307, 308): its Location resolved against url(), when
  // the URL parser accepts it.
  std::optional<Url> redirect_target() const;

  // The next part of the body, at most 64 KiB; empty once the body has ended. A failure ends the
  // response.
  HttpResult<std::string> read_part();
  // Every body byte received and not yet read (at most about 1 MiB), moved into `into` without a
  // copy where it can be, `into`'s own storage kept for the next bytes; false, with `into` empty,
  // once the body has ended. For readers that pass on large blocks; a failure ends the response.
  HttpResult<bool> read_available(std::string& into);
  // The whole body. A body announced or growing past `limit` bytes fails with `too_large`, the
  // caller's message, before more than `limit` bytes are held.
  HttpResult<std::string> read_body(uint64_t limit, std::string_view too_large);

  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // abandons a body that was not read to its end

  struct Transfer;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  // Waits until body bytes are pending; false once the body has ended.
  HttpResult<bool> wait_for_body();
  std::unique_ptr<Transfer> transfer_;
};

// Decides one redirect from the target (resolved against the redirecting URL) and the number of
// addresses requested so far, the first included. A failure refuses it; its message becomes the
// cause in the redirect error.
using RedirectPolicy = std::function<Status(const Url& target, size_t requested)>;

class Client {
 public:
  // Fails (kind Build) when the HTTP library cannot start or a default header is not valid.
  static HttpResult<Client> create(ClientSettings settings);

  // One request; a redirect response is returned as it is.
  HttpResult<Response> send(const Request& request) const;

  // Follows redirects (301, 302, 303, 307 and 308 with a Location the URL parser accepts) as
  // long as `policy` allows; returns the first response that is not one. 303, and 301 or 302
  // after a POST, continue as a GET without body; credentials are not carried to another origin.
  HttpResult<Response> send_following(Request request, const RedirectPolicy& policy) const;

  const ClientSettings& settings() const { return *settings_; }

 private:
  explicit Client(std::shared_ptr<const ClientSettings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<const ClientSettings> settings_;
};

}  // namespace kestrine::http
