// The page's HTTP fetch: requests the page creates, sends and reads in separate calls, each
// identified by a request id. The URL scope is checked on the request's URL when it is created
// and on every redirect it follows. Free of GTK so it can be tested without a display.
//
// Operations (arguments as the page sends them):
//   fetch {clientConfig: {method?, url, headers?: [[name, value]], data?: null | bytes | text,
//          maxRedirections?}} -> request id
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]], rid}
//   fetch_read_body {rid} -> {data: the next part of the body as Base64 text, done}; the page
//          calls it again until `done` is true, after which the request is gone
//   fetch_cancel {rid} -> null; a send under way answers "The request was cancelled."
//   fetch_cancel_body {rid} -> null; the body is abandoned unread
//
// Sending and reading wait on the network. They run on a lane of threads of their own, never on
// the pool that runs the program's commands and the page's other calls; a lane thread waiting on
// the network does not count against the lane's bound, so requests a slow host holds never keep a
// request to another host waiting. Requests held at once are capped, those being sent or read
// included: past the cap the oldest request nobody is sending or reading is let go, and when every
// one is busy a new request is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/access_rules.h"
#include "shell/plugin_args.h"

namespace kestrine::shell {

// Requests held at once, in every stage: created, being sent, answered, being read.
inline constexpr std::size_t kMaxPageFetches = 64;
// Threads that send the page's requests and read their bodies, those waiting on the network aside.
inline constexpr std::size_t kPageFetchLaneThreads = 16;
// The most body bytes one fetch_read_body answers. With the cap on requests it bounds the body
// bytes held at once across every request.
inline constexpr std::size_t kBodyPartBytes = 512 * 1024;
// The largest body a request may have.
inline constexpr std::uint64_t kMaxPageFetchBody = 16 * 1024 * 1024;

class HttpFetches {
 public:
  // Read when a request is sent, so a test build can route hosts while the program runs.
  using SettingsSource = std::function<http::ClientSettings()>;
  using Reply = std::function<void(Result<json::Value>)>;

  explicit HttpFetches(SettingsSource settings);
  explicit HttpFetches(http::ClientSettings settings);
  ~HttpFetches();

  bool is_operation(std::string_view operation) const;

  // Carries out one operation with the scopes the page's access rules gave the call and answers
  // through `reply`, exactly once. Creating and cancelling answer before this returns; sending
  // and reading answer later from the lane. `rules` must stay valid until `reply` has been called.
  void start(std::string_view operation, const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes,
             Reply reply);

  // start(), waiting for the answer.
  Result<json::Value> run(std::string_view operation, const PluginArgs& args, const AccessRules& rules,
                          const CallScopes& scopes);

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace kestrine::shell
