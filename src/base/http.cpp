/*
 * Sends HTTP requests through libcurl and lets the caller pull the response body at its own pace.
 * Client::send() gives each request its own easy and multi handle and drives them until the final
 * response head is in. The Response then owns that transfer, and body reads drive it further on
 * the calling thread. libcurl's callbacks fill the headers and the pending body bytes, which the
 * readers empty; when too much is pending, the transfer pauses until a later read resumes it.
 * Redirects are left to send_following(), which asks a policy and rewrites the request between
 * hops.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/elastic_pool.h"
#include "base/text.h"

namespace kestrine::http {

namespace {

using Clock = std::chrono::steady_clock;

// A reader that falls behind pauses the transfer once this much is waiting, so memory stays
// bounded whatever the network delivers.
constexpr size_t kPendingLimit = 1024 * 1024;
// The largest part read_part() hands out, so callers that count parts (progress) see steady steps
// even when the network delivers in bursts.
constexpr size_t kPartLimit = 64 * 1024;
// The longest single wait, so the idle clock is looked at often enough.
constexpr std::chrono::milliseconds kLongestWait{1000};

struct Phrase {
  long status;
  std::string_view text;
};

constexpr std::array kReasonPhrases = {
    Phrase{100, "Continue"}, Phrase{101, "Switching Protocols"}, Phrase{102, "Processing"},
    Phrase{103, "Early Hints"}, Phrase{200, "OK"}, Phrase{201, "Created"}, Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"}, Phrase{204, "No Content"}, Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"}, Phrase{207, "Multi-Status"}, Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"}, Phrase{300, "Multiple Choices"}, Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"}, Phrase{303, "See Other"}, Phrase{304, "Not Modified"}, Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"}, Phrase{308, "Permanent Redirect"}, Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"}, Phrase{402, "Payment Required"}, Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"}, Phrase{405, "Method Not Allowed"}, Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"}, Phrase{408, "Request Timeout"}, Phrase{409, "Conflict"},
    Phrase{410, "Gone"}, Phrase{411, "Length Required"}, Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"}, Phrase{414, "URI Too Long"}, Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"}, Phrase{417, "Expectation Failed"}, Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"}, Phrase{422, "Unprocessable Entity"}, Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"}, Phrase{425, "Too Early"}, Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"}, Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"}, Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"}, Phrase{501, "Not Implemented"}, Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"}, Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"}, Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"}, Phrase{508, "Loop Detected"}, Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

// A Content-Length of digits only that the HTTP library could not hold as a number.
bool announces_unparsable_length(const std::vector<Header>& headers) {
  for (const Header& header : headers) {
    if (!equals_ignoring_ascii_case(header.name, "Content-Length")) continue;
    std::string_view value = header.value;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The first Content-Length decides. An empty value, a sign or a letter makes it malformed
    // rather than too large, so the answer is no.
    return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header the request line can carry as it is: a token name, a value without line breaks or NUL.
bool is_valid_header(const Header& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char)) return false;
  // The length of 3 is spelled out because the view would otherwise end at the NUL and leave it
  // out of the search.
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// "64 KiB", "2 MiB", or "100 bytes".
std::string size_text(uint64_t bytes) {
  // Only exact multiples get the larger unit, so nothing is rounded: 65536 gives "64 KiB", while
  // 1536 stays "1536 bytes".
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} byte{}", bytes, bytes == 1 ? "" : "s");
}

// Whole seconds are named as such and the rest stays in milliseconds: 30000 gives "30 seconds",
// 1500 gives "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    long seconds = static_cast<long>(duration.count() / 1000);
    return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
  }
  return fmt::format("{} ms", duration.count());
}

// Runs libcurl's global setup once, whichever thread gets here first, and keeps its outcome. A
// failed start is not tried again: later calls return the same code.
CURLcode start_library() {
  static CURLcode result = CURLE_FAILED_INIT;
  static std::once_flag once;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The statuses that send the client to another address. Others in the 3xx range, such as 300 and
// 304, are handed to the caller as ordinary answers.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// All three parts have to match, so going from http to https on the same host already counts as
// another origin.
bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& header) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return equals_ignoring_ascii_case(header.name, name); });
  });
}

}  // namespace

std::optional<std::string_view> reason_phrase(long status) {
  auto found = std::find_if(kReasonPhrases.begin(), kReasonPhrases.end(),
                            [status](const Phrase& phrase) { return phrase.status == status; });
  if (found == kReasonPhrases.end()) return std::nullopt;
  return found->text;
}

std::string status_text(long status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

// ---- one transfer ----

struct Response::Transfer {
  // Shared with the Client, so a Response can go on reading after the Client that made it is gone.
  std::shared_ptr<const ClientSettings> settings;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* routes = nullptr;
  std::string url;
  std::string body;  // libcurl reads the request body from here
  // libcurl writes its message here through a raw pointer, so the buffer has to live as long as
  // the easy handle.
  char error_buffer[CURL_ERROR_SIZE] = {};

  long status = 0;
  std::vector<Header> headers;
  // Set once the final head has been read. It ends the wait in Client::send(), makes later header
  // lines count as trailers, and decides which kind of failure error() reports.
  bool head_complete = false;
  std::optional<uint64_t> content_length;

  std::string pending;     // body bytes received; those from pending_read on are not read yet
  size_t pending_read = 0;
  // Set when on_body() turns bytes away; wait_for_body() clears it and resumes the transfer.
  bool paused = false;
  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  // The upload total last reported, so on_progress() can count only what is new.
  curl_off_t uploaded = 0;

  // The minimum-progress window: bytes received, and time spent waiting for them.
  uint64_t window_bytes = 0;
  Clock::duration window_waited{};

  bool done = false;
  CURLcode result = CURLE_OK;
  bool stalled = false;  // nothing came for the idle time
  bool starved = false;  // too little came for the minimum progress

  ~Transfer() {
    // The easy handle leaves the multi handle before either is cleaned up, as libcurl requires.
    // The lists go last because the easy handle refers to them until then.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
    curl_slist_free_all(routes);
  }

  void touch() { last_activity = Clock::now(); }

  // Bytes of the answer (head or body) or of the request body went through.
  void progressed(uint64_t bytes) {
    touch();
    window_bytes += bytes;
  }

  // A fresh minimum-progress window: the transfer was held up by its reader, not by the server.
  void restart_window() {
    window_bytes = 0;
    window_waited = {};
  }

  // Receives the head one line at a time from libcurl. Every path returns the full length, since
  // any other value would make libcurl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t length = size * count;
    t->progressed(length);
    if (t->head_complete) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens a new head, so headers gathered from an earlier one are dropped.
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      return length;
    }
    // The blank line ends a head. After a 103 the gathered headers are discarded and the wait goes
    // on; after a following 200 the status and length are recorded and the head is complete.
    if (line.empty()) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {  // an interim 1xx head is followed by the real one
        t->status = status;
        // libcurl reports -1 when it knows no length, and content_length then stays empty unless
        // the header holds digits it could not convert.
        curl_off_t announced = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0) {
          t->content_length = static_cast<uint64_t>(announced);
        } else if (announces_unparsable_length(t->headers)) {
          // Digits too many for a number: announced, and larger than any limit.
          t->content_length = std::numeric_limits<uint64_t>::max();
        }
        t->head_complete = true;
      } else {
        t->headers.clear();
      }
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      // An obsolete folded line continues the previous value.
      size_t start = line.find_first_not_of(" \t");
      t->headers.back().value += " " + std::string(line.substr(start));
      return length;
    }
    size_t colon = line.find(':');
    // A line without a colon is skipped instead of failing the whole response.
    if (colon == std::string_view::npos) return length;
    std::string_view value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // The check comes before the append, so the buffer can pass the limit by at most one delivery.
    if (t->pending.size() >= kPendingLimit) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes over again once resumed
    }
    t->pending.append(data, size * count);
    t->progressed(size * count);
    return size * count;
  }

  // Connected, TLS included, and about to send: from now on the idle clock runs.
  static int on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
  }

  // libcurl passes running totals, so after 1000 a report of 1500 counts as 500 new bytes.
  // Returning 0 lets the transfer continue.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t upload_now) {
    auto* t = static_cast<Transfer*>(self);
    if (upload_now > t->uploaded) {  // a request body going out is not a stall either
      t->progressed(static_cast<uint64_t>(upload_now - t->uploaded));
      t->uploaded = upload_now;
    }
    return 0;
  }

  // Words the failure from the most specific source available. The stalled and starved cases come
  // first because drive() ended those itself, and each is set only where its setting exists, which
  // makes the dereferences valid. Failures before the complete head are Send errors, later ones
  // Body errors.
  HttpError error() const {
    std::string detail;
    if (stalled) {
      detail = fmt::format("operation timed out: no data received for {}", duration_text(*settings->idle_timeout));
    } else if (starved) {
      detail = fmt::format("the transfer stalled: less than {} arrived in {}",
                           size_text(settings->minimum_progress->bytes), duration_text(settings->minimum_progress->period));
    } else if (error_buffer[0] != '\0') {
      detail = error_buffer;
    } else {
      detail = curl_easy_strerror(result);
    }
    if (!head_complete) {
      return HttpError{FailureKind::Send, fmt::format("error sending request for url ({}): {}", url, detail)};
    }
    return HttpError{FailureKind::Body, fmt::format("error reading the response body from url ({}): {}", url, detail)};
  }

  // Runs the transfer until `ready` holds or it has ended.
  template <class Ready>
  void drive(Ready ready) {
    // Waiting on the network: the pool this thread belongs to runs other work meanwhile.
    ElasticPool::OutsideWait waiting;
    // Starts afresh on each call, so time the caller spends between reads is not charged to the
    // server's window.
    Clock::time_point last = Clock::now();
    while (!done) {
      int running = 0;
      // Does whatever work is possible without blocking; the header, body and progress callbacks
      // run inside this call.
      CURLMcode code = curl_multi_perform(multi, &running);
      // A failure of the multi handle leaves no result for the transfer itself, so a general code
      // stands in and the multi handle's own text goes into the buffer error() reads.
      if (code != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(code));
        return;
      }
      int queued = 0;
      // Only one easy handle is ever added to this multi handle, so a DONE message is about this
      // transfer.
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          result = message->data.result;
        }
      }
      // Comes before the time limits, so a transfer that has just finished is not reported as
      // stalled or starved.
      if (done) return;

      auto wait = kLongestWait;
      const auto& minimum = settings->minimum_progress;
      if (connected && minimum) {
        const Clock::time_point now = Clock::now();
        window_waited += now - last;
        last = now;
        // With a minimum of 1024 bytes in 30 seconds, 1000 bytes after 30 seconds of waiting end
        // the transfer, while 1024 open a new window. This is judged before ready(), so a server
        // that trickles a few bytes into every read is still held to the minimum.
        if (window_waited >= minimum->period) {
          if (window_bytes < minimum->bytes) {
            starved = true;
            done = true;
            result = CURLE_OPERATION_TIMEDOUT;
            return;
          }
          restart_window();
        }
        // Rounded up so the poll does not wake just short of the window's end: 0.4 ms left becomes
        // 1 ms.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(minimum->period - window_waited));
      } else {
        // Keeps moving the mark until the connection stands, so time spent connecting does not
        // count against the window.
        last = Clock::now();
      }
      if (ready()) return;

      // Checked after ready(), so data that has arrived is delivered even if it came late.
      if (connected && settings->idle_timeout) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity);
        if (idle >= *settings->idle_timeout) {
          stalled = true;
          done = true;
          result = CURLE_OPERATION_TIMEDOUT;
          return;
        }
        wait = std::min(wait, *settings->idle_timeout - idle);
      }
      // Sleeps until there is network activity or the nearest limit is due; the floor of 1 ms
      // keeps the loop from spinning.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)), nullptr);
    }
  }

  bool has_pending() const { return pending_read < pending.size(); }

  // Needs pending bytes, which read_part() makes sure of. It moves the read position instead of
  // erasing: 100 KiB pending goes out as 64 KiB, then 36 KiB.
  std::string take_part() {
    size_t length = std::min(kPartLimit, pending.size() - pending_read);
    std::string part = pending.substr(pending_read, length);
    pending_read += length;
    return part;
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Moving a Response moves only the pointer. The Transfer stays at its address, which libcurl's
// callbacks depend on, and the moved-from Response has none left, so its accessors must not be
// used.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return transfer_->status; }
const std::string& Response::url() const { return transfer_->url; }
const std::vector<Header>& Response::headers() const { return transfer_->headers; }
std::optional<uint64_t> Response::content_length() const { return transfer_->content_length; }

// Returns the first match. The view points into the transfer's stored headers, so it is valid only
// while that transfer lives.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& header : transfer_->headers) {
    if (equals_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// Resolves Location against the requested URL, so a relative value such as "/next" works. A
// missing or unparsable Location gives nullopt, and the answer is then treated as final.
std::optional<Url> Response::redirect_target() const {
  if (!is_redirect_status(status())) return std::nullopt;
  auto location = header("Location");
  auto base = parse_url(url());
  if (!location || !base) return std::nullopt;
  return parse_url(*location, &*base);
}

// Makes sure unread bytes are pending and returns true, or returns false at the regular end of the
// body. The readers build on this. Once everything has been read the buffer is emptied first, so a
// new drive() starts with the full pending limit.
HttpResult<bool> Response::wait_for_body() {
  Transfer& t = *transfer_;
  if (t.has_pending()) return true;
  t.pending.clear();
  t.pending_read = 0;
  if (t.paused) {
    // Cleared before resuming, because on_body() may run inside curl_easy_pause() and set it
    // again; clearing it afterwards would lose that second pause.
    t.paused = false;
    t.touch();  // the wait was ours, not the server's
    t.restart_window();
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    // Resuming can deliver the held bytes at once, and then there is nothing to wait for.
    if (t.has_pending()) return true;
  }
  t.drive([&t] { return t.has_pending(); });
  // Bytes that arrived together with the end or a failure are handed out first. The result is
  // kept, so the next call reports it.
  if (t.has_pending()) return true;
  if (t.result != CURLE_OK) return tl::unexpected(t.error());
  return false;
}

HttpResult<std::string> Response::read_part() {
  auto more = wait_for_body();
  if (!more) return tl::unexpected(std::move(more).error());
  // An empty string means the end of the body; a real part is never empty because wait_for_body()
  // returned true only with bytes pending.
  return *more ? transfer_->take_part() : std::string();
}

// Hands over all pending bytes at once, without the part limit of read_part(). `into` is emptied
// first, so it holds nothing old at the end of the body or on failure.
HttpResult<bool> Response::read_available(std::string& into) {
  into.clear();
  auto more = wait_for_body();
  if (!more) return tl::unexpected(std::move(more).error());
  if (!*more) return false;
  Transfer& t = *transfer_;
  if (t.pending_read == 0) {
    into.swap(t.pending);  // the received bytes change hands; `into`'s storage receives the next ones
  } else {
    // Reached when read_part() has already taken the front of the buffer; only the unread rest is
    // copied.
    into.assign(t.pending, t.pending_read);
    t.pending.clear();
  }
  t.pending_read = 0;
  return true;
}

HttpResult<std::string> Response::read_body(uint64_t limit, std::string_view too_large) {
  auto refuse = [&] { return tl::unexpected(HttpError{FailureKind::TooLarge, std::string(too_large)}); };
  // An announced length above the limit is refused before any of the body is collected.
  if (content_length() && *content_length() > limit) return refuse();
  std::string body;
  for (;;) {
    auto part = read_part();
    if (!part) return tl::unexpected(std::move(part).error());
    if (part->empty()) return body;
    // The body never exceeds the limit here, so the subtraction cannot wrap, whereas adding the
    // sizes could. With a limit of 100 and 64 bytes held, a part of 40 is refused and one of 36
    // still fits.
    if (part->size() > limit - body.size()) return refuse();
    body += *part;
  }
}

// ---- the client ----

HttpResult<Client> Client::create(ClientSettings settings) {
  if (start_library() != CURLE_OK) {
    return tl::unexpected(HttpError{FailureKind::Build, "the HTTP library could not be started"});
  }
  // Default headers are checked once here, so send() needs to check only those of the request.
  for (const auto& header : settings.default_headers) {
    if (!is_valid_header(header)) {
      return tl::unexpected(HttpError{FailureKind::Build, fmt::format("invalid HTTP header `{}`", header.name)});
    }
  }
  return Client(std::make_shared<const ClientSettings>(std::move(settings)));
}

// Returns as soon as the final head is in and leaves the body to the Response. An error status
// such as 404 is still a successful result; only a bad request or a failed transfer gives an
// HttpError.
HttpResult<Response> Client::send(const Request& request) const {
  auto build_error = [](std::string text) { return tl::unexpected(HttpError{FailureKind::Build, std::move(text)}); };
  for (const auto& header : request.headers) {
    if (!is_valid_header(header)) return build_error(fmt::format("invalid HTTP header `{}`", header.name));
  }
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_token_char)) {
    return build_error(fmt::format("invalid HTTP method `{}`", request.method));
  }

  // Owns everything from here on, so an early return frees the handles and lists through the
  // destructor. It lives on the heap because libcurl is given pointers into it.
  auto t = std::make_unique<Response::Transfer>();
  const ClientSettings& settings = *settings_;
  t->settings = settings_;
  t->url = request.url;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) return build_error("the HTTP library could not start a request");
  CURL* easy = t->easy;

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
  // Limits libcurl to these two schemes; a URL such as file: fails instead of being read.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Otherwise a proxy's reply to CONNECT would reach on_header(), and its 200 would pass for the
  // head of the real answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Response::Transfer::on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());
  // libcurl leaves progress reports off by default, and on_progress() would then never run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  if (!settings.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (settings.connect_timeout) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
  }
  // Spans the whole transfer up to the end of the body, so time the caller takes between reads
  // counts as well.
  if (settings.total_timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
  }
  for (const auto& route : settings.transport.routes) {
    // Connects to another address and port for this host while the URL, the Host header and the
    // name checked by TLS stay as they were.
    std::string entry = fmt::format("{}:{}:{}:{}", route.host, route.port, route.address, route.to_port);
    t->routes = curl_slist_append(t->routes, entry.c_str());
  }
  if (t->routes != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t->routes);
  if (settings.transport.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.transport.ca_file->c_str());
    // Clears the default certificate folder so that the given file is not merely added to it.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }

  // A GET with a body falls through to the last branch, where the body makes libcurl prepare a
  // POST and CUSTOMREQUEST puts the word GET back. HEAD needs NOBODY, or libcurl would wait for a
  // body that never comes.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST") {
      t->body = request.body.value_or("");
      // The explicit size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS, so
      // the bytes stay in the Transfer; a POST without a body sends zero bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    }
  }

  auto add_header = [&t](const Header& header) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    // The list keeps its own copy of the line, so the local string may go.
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  };
  for (const auto& header : settings.default_headers) add_header(header);
  for (const auto& header : request.headers) add_header(header);
  // Without it libcurl may hold a body back for a "100 Continue" that many servers never send.
  if (request.body || request.method == "POST") t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (t->header_list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

  if (curl_multi_add_handle(t->multi, easy) != CURLM_OK) return build_error("the HTTP library could not start a request");
  Response::Transfer& transfer = *t;
  transfer.drive([&transfer] { return transfer.head_complete; });
  if (!transfer.head_complete) {
    // A transfer that ended without an error but also without a head still needs a failing code,
    // or the message would describe success.
    if (transfer.result == CURLE_OK) transfer.result = CURLE_GOT_NOTHING;
    return tl::unexpected(transfer.error());
  }
  return Response(std::move(t));
}

// Repeats the request until an answer is not a usable redirect, a send fails or the policy
// refuses. There is no hop limit here, so the policy has to end a loop; `requested` tells it how
// many requests have been sent, 1 at the first redirect.
HttpResult<Response> Client::send_following(Request request, const RedirectPolicy& policy) const {
  for (size_t requested = 1;; ++requested) {
    auto response = send(request);
    if (!response) return response;
    auto target = response->redirect_target();
    if (!target) return response;
    if (auto decision = policy(*target, requested); !decision) {
      return tl::unexpected(HttpError{FailureKind::Redirect, fmt::format("error following redirect for url ({}): {}",
                                                                          request.url, decision.error().message)});
    }
    long status = response->status();
    // A POST answered with 302 becomes a GET, a PUT answered with 302 is repeated as it is, and
    // 303 turns everything but HEAD into GET. With 307 and 308 the method and body are kept.
    if (status == 303 ? request.method != "HEAD" : (status == 301 || status == 302) && request.method == "POST") {
      request.method = "GET";
      request.body.reset();
      // These describe the body that was just dropped and would be wrong on a GET without one.
      remove_headers(request.headers, {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
    }
    // The request's own credentials are not carried to another origin, and a URL that cannot be
    // parsed counts as another. The removal lasts for later hops, even one that leads back.
    if (auto from = parse_url(request.url); !from || !same_origin(*from, *target)) {
      remove_headers(request.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    }
    request.url = target->href();
  }
}

}  // namespace kestrine::http
