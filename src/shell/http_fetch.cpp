#include "shell/http_fetch.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace kestrine::shell {

namespace {

// Release manifests and catalog answers are small; nothing the page fetches comes near this.
constexpr std::uint64_t kMaxBodyBytes = 16 * 1024 * 1024;
// Requests created but not sent, and answers whose body was neither read nor dropped, kept at
// once. An answer holds its connection open; past this the oldest such request is let go, so a
// page that abandons requests cannot run the program out of descriptors.
constexpr size_t kMaxIdleFetches = 64;

constexpr std::string_view kOperations[] = {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel",
                                            "fetch_cancel_body"};

// As many redirects as a browser follows before it gives up.
constexpr std::uint64_t kDefaultMaxRedirections = 20;

const json::Value* member(const json::Object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() || found->second.is_null() ? nullptr : &found->second;
}

Result<std::string> read_bytes(const json::Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  const json::Array* list = value.as_array();
  if (list == nullptr) return fail("expected a list of bytes or a text");
  std::string bytes;
  bytes.reserve(list->size());
  for (const json::Value& item : *list) {
    const std::uint64_t* byte = item.as_unsigned();
    if (byte == nullptr || *byte > 255) return fail("expected a list of bytes or a text");
    bytes.push_back(static_cast<char>(*byte));
  }
  return bytes;
}

Result<std::vector<http::Header>> read_headers(const json::Value& value) {
  const json::Array* list = value.as_array();
  if (list == nullptr) return fail("expected a list of [name, value] pairs");
  std::vector<http::Header> headers;
  for (const json::Value& item : *list) {
    const json::Array* pair = item.as_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
      return fail("expected a list of [name, value] pairs");
    }
    headers.push_back({*(*pair)[0].as_string(), *(*pair)[1].as_string()});
  }
  return headers;
}

Result<std::uint64_t> read_rid(const PluginArgs& args) {
  KS_TRY_ASSIGN(value, args.find("rid"));
  if (value == nullptr || value->as_unsigned() == nullptr) return fail(args.error("rid", "expected a request id"));
  return *value->as_unsigned();
}

Error no_such_request(std::uint64_t rid) { return Error(fmt::format("There is no request {}.", rid)); }

}  // namespace

struct HttpFetches::Fetch {
  enum class Stage { Created, Sending, Answered };
  Stage stage = Stage::Created;
  http::Request request;
  std::uint64_t max_redirections = kDefaultMaxRedirections;
  bool cancelled = false;
  std::optional<http::Response> response;
};

HttpFetches::HttpFetches(http::ClientSettings settings) : settings_(std::move(settings)) {}

HttpFetches::~HttpFetches() = default;

bool HttpFetches::is_operation(std::string_view operation) const {
  for (std::string_view known : kOperations) {
    if (known == operation) return true;
  }
  return false;
}

Result<json::Value> HttpFetches::run(std::string_view operation, const PluginArgs& args, const AccessRules& rules,
                                     const CallScopes& scopes) {
  if (operation == "fetch") return create(args, rules, scopes);
  KS_TRY_ASSIGN(rid, read_rid(args));
  if (operation == "fetch_send") return send(rid, rules, scopes);
  if (operation == "fetch_read_body") return read_body(rid);
  if (operation == "fetch_cancel") return cancel(rid);
  if (operation == "fetch_cancel_body") return cancel_body(rid);
  return fail(fmt::format("Command plugin:http|{} not found", operation));
}

Result<json::Value> HttpFetches::create(const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
  KS_TRY_ASSIGN(found, args.find("clientConfig"));
  const json::Object* config = found != nullptr ? found->as_object() : nullptr;
  if (config == nullptr) return fail(args.error("clientConfig", "expected an object"));
  auto bad = [&](std::string_view reason) { return fail(args.error("clientConfig", reason)); };

  const json::Value* url = member(*config, "url");
  if (url == nullptr || !url->is_string()) return bad("`url`: expected a text");
  // Checked on the URL's serialised form, which is also exactly what is requested.
  KS_TRY(rules.check_url(scopes, *url->as_string()));
  auto parsed = parse_url(*url->as_string());
  if (!parsed) return fail(fmt::format("url not allowed on the configured scope: {}", *url->as_string()));

  auto fetch = std::make_shared<Fetch>();
  fetch->request.url = parsed->href();
  if (const json::Value* method = member(*config, "method")) {
    if (!method->is_string() || method->as_string()->empty()) return bad("`method`: expected a text");
    fetch->request.method = *method->as_string();
  }
  if (const json::Value* headers = member(*config, "headers")) {
    auto read = read_headers(*headers);
    if (!read) return bad(fmt::format("`headers`: {}", read.error().message));
    fetch->request.headers = std::move(*read);
  }
  if (const json::Value* data = member(*config, "data")) {
    auto read = read_bytes(*data);
    if (!read) return bad(fmt::format("`data`: {}", read.error().message));
    fetch->request.body = std::move(*read);
  }
  if (const json::Value* limit = member(*config, "maxRedirections")) {
    if (limit->as_unsigned() == nullptr) return bad("`maxRedirections`: expected a whole number");
    fetch->max_redirections = *limit->as_unsigned();
  }

  std::vector<std::shared_ptr<Fetch>> dropped;  // let go after the lock, closing their connections
  std::lock_guard lock(mutex_);
  std::uint64_t rid = next_rid_++;
  fetches_.emplace(rid, std::move(fetch));
  dropped = drop_oldest_idle();
  return json::Value(rid);
}

std::vector<std::shared_ptr<HttpFetches::Fetch>> HttpFetches::drop_oldest_idle() {
  std::vector<std::shared_ptr<Fetch>> dropped;
  auto idle = [](const Fetch& fetch) { return fetch.stage != Fetch::Stage::Sending; };
  size_t count = 0;
  for (const auto& [rid, fetch] : fetches_) count += idle(*fetch) ? 1 : 0;
  // Request ids grow, so the map's order is the order the requests were made in.
  for (auto it = fetches_.begin(); count > kMaxIdleFetches && it != fetches_.end();) {
    if (idle(*it->second)) {
      dropped.push_back(std::move(it->second));
      it = fetches_.erase(it);
      --count;
    } else {
      ++it;
    }
  }
  return dropped;
}

Result<json::Value> HttpFetches::send(std::uint64_t rid, const AccessRules& rules, const CallScopes& scopes) {
  std::shared_ptr<Fetch> fetch;
  {
    std::lock_guard lock(mutex_);
    auto found = fetches_.find(rid);
    if (found == fetches_.end()) return fail(no_such_request(rid));
    if (found->second->stage != Fetch::Stage::Created) return fail(fmt::format("The request {} was sent already.", rid));
    fetch = found->second;
    fetch->stage = Fetch::Stage::Sending;
  }
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    fetches_.erase(rid);
  };

  auto client = http::Client::create(settings_);
  if (!client) {
    forget();
    return fail(client.error().message);
  }
  // Every hop is held to the scope, so a redirect cannot lead the page anywhere it could not go.
  std::optional<std::string> refusal;
  auto policy = [&](const Url& target, size_t requested) -> Status {
    Status decision = requested > fetch->max_redirections ? Status(fail("too many redirects"))
                                                          : rules.check_url(scopes, target.href());
    if (!decision) refusal = decision.error().message;
    return decision;
  };
  auto response = client->send_following(fetch->request, policy);

  std::vector<std::shared_ptr<Fetch>> dropped;  // let go after the lock, closing their connections
  std::lock_guard lock(mutex_);
  if (fetch->cancelled || !fetches_.contains(rid)) {
    fetches_.erase(rid);
    return fail("The request was cancelled.");
  }
  if (!response) {
    fetches_.erase(rid);
    if (response.error().kind == http::FailureKind::Redirect && refusal) return fail(*refusal);
    return fail(response.error().message);
  }

  json::Array headers;
  for (const http::Header& header : response->headers()) headers.push_back(json::Array{header.name, header.value});
  json::Object answer;
  answer["status"] = json::Value(response->status());
  answer["statusText"] = json::Value(std::string(http::reason_phrase(response->status()).value_or("")));
  answer["url"] = json::Value(response->url());
  answer["headers"] = json::Value(std::move(headers));
  answer["rid"] = json::Value(rid);
  fetch->response = std::move(*response);
  fetch->stage = Fetch::Stage::Answered;
  dropped = drop_oldest_idle();
  return json::Value(std::move(answer));
}

Result<json::Value> HttpFetches::read_body(std::uint64_t rid) {
  std::optional<http::Response> response;
  {
    std::lock_guard lock(mutex_);
    auto found = fetches_.find(rid);
    if (found == fetches_.end() || found->second->stage != Fetch::Stage::Answered) return fail(no_such_request(rid));
    response = std::move(found->second->response);
    fetches_.erase(found);
  }
  // The page gets the body as a list of numbers, many times its size in memory: hold it to a
  // bound, as every read of outside data is.
  auto body = response->read_body(kMaxBodyBytes, fmt::format("The response body exceeds the {}-byte limit.",
                                                             kMaxBodyBytes));
  if (!body) return fail(body.error().message);
  json::Array bytes;
  bytes.reserve(body->size());
  for (char c : *body) bytes.emplace_back(static_cast<std::uint8_t>(c));
  return json::Value(std::move(bytes));
}

Result<json::Value> HttpFetches::cancel(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto found = fetches_.find(rid);
  if (found == fetches_.end()) return json::Value();
  // A send under way cannot be stopped inside the client; its answer is dropped when it returns.
  if (found->second->stage == Fetch::Stage::Sending) {
    found->second->cancelled = true;
  } else {
    fetches_.erase(found);
  }
  return json::Value();
}

Result<json::Value> HttpFetches::cancel_body(std::uint64_t rid) {
  std::optional<http::Response> abandoned;
  std::lock_guard lock(mutex_);
  auto found = fetches_.find(rid);
  if (found != fetches_.end() && found->second->stage == Fetch::Stage::Answered) {
    abandoned = std::move(found->second->response);
    fetches_.erase(found);
  }
  return json::Value();
}

}  // namespace kestrine::shell
