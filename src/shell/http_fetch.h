// The page's HTTP fetch: requests the page creates, sends and reads in separate calls, each
// identified by a request id. The URL scope is checked on the request's URL when it is created
// and on every redirect it follows. Free of GTK so it can be tested without a display.
//
// Operations (arguments as the page sends them):
//   fetch {clientConfig: {method?, url, headers?: [[name, value]], data?: null | bytes | text,
//          maxRedirections?}} -> request id
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]], rid}
//   fetch_read_body {rid} -> the whole remaining body as a list of bytes
//   fetch_cancel {rid} -> null; a send under way answers "The request was cancelled."
//   fetch_cancel_body {rid} -> null; the body is abandoned unread
// Sending and reading block: they belong on the elastic pool, never on the window's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/access_rules.h"
#include "shell/plugin_args.h"

namespace kestrine::shell {

class HttpFetches {
 public:
  explicit HttpFetches(http::ClientSettings settings);
  ~HttpFetches();

  bool is_operation(std::string_view operation) const;

  // Carries out one operation with the scopes the page's access rules gave the call.
  Result<json::Value> run(std::string_view operation, const PluginArgs& args, const AccessRules& rules,
                          const CallScopes& scopes);

  struct Fetch;

 private:
  Result<json::Value> create(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes);
  Result<json::Value> send(std::uint64_t rid, const AccessRules& rules, const CallScopes& scopes);
  Result<json::Value> read_body(std::uint64_t rid);
  Result<json::Value> cancel(std::uint64_t rid);
  Result<json::Value> cancel_body(std::uint64_t rid);
  // Under the lock: removes the oldest requests nobody is sending while there are too many.
  std::vector<std::shared_ptr<Fetch>> drop_oldest_idle();

  http::ClientSettings settings_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> fetches_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace kestrine::shell
