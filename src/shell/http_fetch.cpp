#include "shell/http_fetch.h"

#include <fmt/format.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/elastic_pool.h"

namespace kestrine::shell {

namespace {

constexpr std::string_view kOperations[] = {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel",
                                            "fetch_cancel_body"};

// As many redirects as a browser follows before it gives up.
constexpr std::uint64_t kDefaultMaxRedirections = 20;

constexpr const char* kCancelled = "The request was cancelled.";

// The page's sends and reads, apart from everything else. Never destroyed, like the shared pool:
// the process ends without joining its threads.
ElasticPool& page_fetch_lane() {
  static ElasticPool* lane = new ElasticPool(kPageFetchLaneThreads);
  return *lane;
}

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

Error too_large() { return Error(fmt::format("The response body exceeds the {}-byte limit.", kMaxPageFetchBody)); }

struct Fetch {
  // Created and Answered are idle: the page holds the next step. Sending and Reading are under
  // way on the lane, which alone touches `response` meanwhile.
  enum class Stage { Created, Sending, Answered, Reading };
  Stage stage = Stage::Created;
  http::Request request;
  std::uint64_t max_redirections = kDefaultMaxRedirections;
  bool cancelled = false;
  std::optional<http::Response> response;
  std::uint64_t body_read = 0;
  std::string carried;  // read past the last part answered

  bool idle() const { return stage == Stage::Created || stage == Stage::Answered; }
};

}  // namespace

struct HttpFetches::Table {
  explicit Table(SettingsSource source) : settings(std::move(source)) {}

  SettingsSource settings;
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> fetches;
  std::uint64_t next_rid = 1;

  // Under the lock: lets go of the oldest idle requests until fewer than `room` are held, and
  // hands them back to be destroyed after the lock (closing their connections).
  std::vector<std::shared_ptr<Fetch>> make_room(size_t room) {
    std::vector<std::shared_ptr<Fetch>> dropped;
    // Request ids grow, so the map's order is the order the requests were made in.
    for (auto it = fetches.begin(); fetches.size() >= room && it != fetches.end();) {
      if (it->second->idle()) {
        dropped.push_back(std::move(it->second));
        it = fetches.erase(it);
      } else {
        ++it;
      }
    }
    return dropped;
  }

  // Under the lock: the request in `stage`, moved on to `next`.
  Result<std::shared_ptr<Fetch>> claim(std::uint64_t rid, Fetch::Stage stage, Fetch::Stage next) {
    auto found = fetches.find(rid);
    if (found == fetches.end() || found->second->stage != stage) return fail(no_such_request(rid));
    found->second->stage = next;
    return found->second;
  }
};

namespace {

using Table = HttpFetches::Table;

Result<json::Value> create(Table& table, const PluginArgs& args, const AccessRules& rules, const CallScopes& scopes) {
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
  std::lock_guard lock(table.mutex);
  dropped = table.make_room(kMaxPageFetches);
  if (table.fetches.size() >= kMaxPageFetches) {
    return fail(fmt::format("Too many requests are under way ({} at most). Try again once one of them has finished.",
                            kMaxPageFetches));
  }
  std::uint64_t rid = table.next_rid++;
  table.fetches.emplace(rid, std::move(fetch));
  return json::Value(rid);
}

// On the lane.
Result<json::Value> send(Table& table, std::uint64_t rid, const std::shared_ptr<Fetch>& fetch,
                         const AccessRules& rules, const CallScopes& scopes) {
  auto forget = [&] {
    std::lock_guard lock(table.mutex);
    table.fetches.erase(rid);
  };
  auto client = http::Client::create(table.settings());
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

  std::lock_guard lock(table.mutex);
  if (fetch->cancelled || !table.fetches.contains(rid)) {
    table.fetches.erase(rid);
    return fail(kCancelled);
  }
  if (!response) {
    table.fetches.erase(rid);
    if (response.error().kind == http::FailureKind::Redirect && refusal) return fail(*refusal);
    return fail(response.error().message);
  }

  json::Array headers;
  for (const http::Header& header : response->headers()) {
    // Filled in place: GCC 12 at -O2 warns falsely about copying json values out of an
    // initializer list.
    json::Array pair;
    pair.emplace_back(header.name);
    pair.emplace_back(header.value);
    headers.emplace_back(std::move(pair));
  }
  json::Object answer;
  answer["status"] = json::Value(response->status());
  answer["statusText"] = json::Value(std::string(http::reason_phrase(response->status()).value_or("")));
  answer["url"] = json::Value(response->url());
  answer["headers"] = json::Value(std::move(headers));
  answer["rid"] = json::Value(rid);
  fetch->response = std::move(*response);
  fetch->stage = Fetch::Stage::Answered;
  return json::Value(std::move(answer));
}

// On the lane: the next part of the body, exactly kBodyPartBytes unless it is the last.
Result<json::Value> read_part(Table& table, std::uint64_t rid, const std::shared_ptr<Fetch>& fetch) {
  std::string part = std::exchange(fetch->carried, {});
  std::optional<Error> failure;
  bool ended = false;
  if (fetch->response->content_length() && *fetch->response->content_length() > kMaxPageFetchBody) {
    failure = too_large();
  }
  while (!failure && !ended && part.size() < kBodyPartBytes) {
    auto piece = fetch->response->read_part();
    if (!piece) {
      failure = Error(piece.error().message);
    } else if (piece->empty()) {
      ended = true;
    } else if (piece->size() > kMaxPageFetchBody - fetch->body_read) {
      failure = too_large();
    } else {
      fetch->body_read += piece->size();
      part += *piece;
    }
  }
  if (part.size() > kBodyPartBytes) {
    fetch->carried = part.substr(kBodyPartBytes);
    part.resize(kBodyPartBytes);
  }
  const bool done = ended && fetch->carried.empty();

  std::lock_guard lock(table.mutex);
  if (fetch->cancelled || !table.fetches.contains(rid)) {
    table.fetches.erase(rid);
    return fail(kCancelled);
  }
  if (failure || done) table.fetches.erase(rid);
  if (failure) return fail(std::move(*failure));
  fetch->stage = Fetch::Stage::Answered;
  return json::Value(json::Object{{"data", json::Value(base64_encode(part))}, {"done", json::Value(done)}});
}

Result<json::Value> cancel(Table& table, std::uint64_t rid) {
  std::shared_ptr<Fetch> abandoned;  // let go after the lock, closing its connection
  std::lock_guard lock(table.mutex);
  auto found = table.fetches.find(rid);
  if (found == table.fetches.end()) return json::Value();
  // A send or read under way cannot be stopped inside the client; its answer is dropped.
  if (!found->second->idle()) {
    found->second->cancelled = true;
  } else {
    abandoned = std::move(found->second);
    table.fetches.erase(found);
  }
  return json::Value();
}

Result<json::Value> cancel_body(Table& table, std::uint64_t rid) {
  std::shared_ptr<Fetch> abandoned;  // let go after the lock, closing its connection
  std::lock_guard lock(table.mutex);
  auto found = table.fetches.find(rid);
  if (found == table.fetches.end()) return json::Value();
  if (found->second->stage == Fetch::Stage::Reading) {
    found->second->cancelled = true;
  } else if (found->second->stage == Fetch::Stage::Answered) {
    abandoned = std::move(found->second);
    table.fetches.erase(found);
  }
  return json::Value();
}

}  // namespace

HttpFetches::HttpFetches(SettingsSource settings) : table_(std::make_shared<Table>(std::move(settings))) {}

HttpFetches::HttpFetches(http::ClientSettings settings)
    : HttpFetches(SettingsSource([settings = std::move(settings)] { return settings; })) {}

HttpFetches::~HttpFetches() = default;

bool HttpFetches::is_operation(std::string_view operation) const {
  for (std::string_view known : kOperations) {
    if (known == operation) return true;
  }
  return false;
}

void HttpFetches::start(std::string_view operation, const PluginArgs& args, const AccessRules& rules,
                        const CallScopes& scopes, Reply reply) {
  if (operation == "fetch") return reply(create(*table_, args, rules, scopes));
  auto rid = read_rid(args);
  if (!rid) return reply(fail(rid.error()));
  if (operation == "fetch_cancel") return reply(cancel(*table_, *rid));
  if (operation == "fetch_cancel_body") return reply(cancel_body(*table_, *rid));

  // Sending and reading: the request is claimed now, so the cap counts it from this call on, and
  // the waiting happens on the lane. The lane's task holds the table, which outlives this object
  // if need be.
  Result<std::shared_ptr<Fetch>> claimed = fail(fmt::format("Command plugin:http|{} not found", operation));
  bool sending = operation == "fetch_send";
  if (sending || operation == "fetch_read_body") {
    std::lock_guard lock(table_->mutex);
    claimed = sending ? table_->claim(*rid, Fetch::Stage::Created, Fetch::Stage::Sending)
                      : table_->claim(*rid, Fetch::Stage::Answered, Fetch::Stage::Reading);
    if (!claimed && sending && table_->fetches.contains(*rid)) {
      claimed = fail(fmt::format("The request {} was sent already.", *rid));
    }
  }
  if (!claimed) return reply(fail(claimed.error()));
  page_fetch_lane().spawn([table = table_, rid = *rid, fetch = std::move(*claimed), sending, &rules, scopes,
                           reply = std::move(reply)] {
    reply(sending ? send(*table, rid, fetch, rules, scopes) : read_part(*table, rid, fetch));
  });
}

Result<json::Value> HttpFetches::run(std::string_view operation, const PluginArgs& args, const AccessRules& rules,
                                     const CallScopes& scopes) {
  auto answer = std::make_shared<std::promise<Result<json::Value>>>();
  auto future = answer->get_future();
  start(operation, args, rules, scopes, [answer](Result<json::Value> result) { answer->set_value(std::move(result)); });
  return future.get();
}

}  // namespace kestrine::shell
