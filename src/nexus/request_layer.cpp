/*
 * Carries requests to the mod site's API and sign-in hosts and turns the answers into JSON, text
 * or a readable failure. Both clients get the same timeouts, transport and program headers; the
 * API client adds the access token. An API answer passes a status check, has its rate limits read
 * from the headers, and is then read either strictly as JSON or leniently, with its character set
 * decoded first. Every body is read under one size limit.
 */
#include "nexus/request_layer.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/outside_hosts.h"
#include "base/text.h"

namespace kestrine::nexus {

namespace {

// The number is 32 × 1024 × 1024 and is written out in the text, so it has to be kept in step with
// kAnswerSizeLimit.
constexpr std::string_view kTooLarge = "the answer is larger than 33554432 bytes";

// The headers passed in come first and the program's own three follow; they are defaults of the
// client, so a single request need not repeat them.
http::ClientSettings client_settings(const ModSiteSettings& settings, std::vector<http::Header> headers) {
  http::ClientSettings client;
  headers.push_back({"User-Agent", std::string(kUserAgent)});
  headers.push_back({"Application-Name", std::string(kApplicationName)});
  headers.push_back({"Application-Version", std::string(kApplicationVersion)});
  client.default_headers = std::move(headers);
  client.connect_timeout = settings.connect_timeout;
  client.total_timeout = settings.total_timeout;
  client.transport = settings.transport;
  return client;
}

// A tab, or any byte from 0x20 up but DEL (bytes from 0x80 are allowed).
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 are negative and would fail the comparison with 0x20,
    // hence the cast.
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

// A tab or printable ASCII only.
bool is_plain_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// The first header with the name decides. If its value is not plain text the result is none, even
// when a later header of that name would do.
std::optional<std::string> plain_header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (!equals_ignoring_ascii_case(header.name, name)) continue;
    if (!is_plain_text(header.value)) return std::nullopt;
    return header.value;
  }
  return std::nullopt;
}

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
  // Starts at the first semicolon, which skips the media type: text/html; charset="utf-16le" gives
  // utf-16le.
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    size_t end = rest.find(';');
    std::string_view parameter = rest.substr(0, end);
    // Moves on to the next semicolon before any of the skips below, so the loop cannot stall. In
    // "a;b;c" the position goes from 1 to 1 + 1 + 1 = 3, the second semicolon.
    at = end == std::string_view::npos ? std::string_view::npos : at + 1 + end;
    size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = parameter.substr(0, equals);
    std::string_view value = parameter.substr(equals + 1);
    auto trim = [](std::string_view text) {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      return text;
    };
    if (!equals_ignoring_ascii_case(trim(name), "charset")) continue;
    value = trim(value);
    // The length check keeps a lone quote character from being taken as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// Every malformed sequence becomes one U+FFFD, whatever the converter's own substitute is.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                      UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close and clone need nothing
  // ICU enters the callback with the conversion error set. Clearing it marks the sequence as
  // handled and lets the conversion go on; left in place, it would stop there.
  static const UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

// The bytes decoded with an ICU converter, or none when ICU knows no such encoding.
std::optional<std::string> decode_with(std::string_view bytes, const std::string& encoding) {
  UErrorCode status = U_ZERO_ERROR;
  // The smart pointer closes the converter on every way out of the function.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(encoding.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || converter == nullptr) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // A first guess at the room needed: 3 bytes get 3 × 2 + 16 = 22 units. A guess that is too small
  // costs a second run, not the text.
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()),
                                 static_cast<int32_t>(units.size()), bytes.data(), static_cast<int32_t>(bytes.size()),
                                 &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU still reports the full length. A buffer of exactly that size has no room for
    // a terminator, which ICU answers with a warning and not a failure.
    units.assign(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                           bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  units.resize(static_cast<size_t>(length));
  // UTF-16 to UTF-8: what ICU produced is well formed, unpaired surrogates aside.
  std::string text;
  text.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low
      // half is skipped afterwards so it is not written twice.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Half a pair has no valid UTF-8 form, so it becomes the replacement character.
      c = 0xFFFD;
    }
    append_utf8(text, c);
  }
  return text;
}

}  // namespace

ModSiteSettings ModSiteSettings::production() {
  // Only the two addresses are set; timeouts and transport keep their defaults.
  ModSiteSettings settings;
  settings.api_base = fmt::format("https://{}", outside_hosts::mod_site_api);
  settings.sign_in_base = fmt::format("https://{}", outside_hosts::mod_site_sign_in);
  return settings;
}

const json::RecordDesc<RateLimit>& json_record(const RateLimit&) {
  static const json::RecordDesc<RateLimit> desc{
      "RateLimit",
      {json::field("hourly_limit", &RateLimit::hourly_limit), json::field("hourly_remaining", &RateLimit::hourly_remaining),
       json::field("hourly_reset", &RateLimit::hourly_reset), json::field("daily_limit", &RateLimit::daily_limit),
       json::field("daily_remaining", &RateLimit::daily_remaining), json::field("daily_reset", &RateLimit::daily_reset)}};
  return desc;
}

// Each value is kept as text and stands on its own, so a missing or unprintable header leaves just
// that field empty.
RateLimit read_rate_limit(const std::vector<http::Header>& headers) {
  return RateLimit{
      .hourly_limit = plain_header(headers, "X-RL-Hourly-Limit"),
      .hourly_remaining = plain_header(headers, "X-RL-Hourly-Remaining"),
      .hourly_reset = plain_header(headers, "X-RL-Hourly-Reset"),
      .daily_limit = plain_header(headers, "X-RL-Daily-Limit"),
      .daily_remaining = plain_header(headers, "X-RL-Daily-Remaining"),
      .daily_reset = plain_header(headers, "X-RL-Daily-Reset"),
  };
}

Result<ApiClient> build_api_client(const ModSiteSettings& settings, std::string_view access_token,
                                   std::function<void()> on_refused) {
  std::string authorization = fmt::format("Bearer {}", access_token);
  // Checked before a client exists: a token with a line break or another control character cannot
  // be put in a header, and the user gets a sign-in message instead of a connection error.
  if (!is_header_value(authorization)) return fail(std::string(kUnusableSignIn));
  auto client = http::Client::create(client_settings(settings, {{"Authorization", std::move(authorization)}}));
  if (!client) return fail("Could not initialize the Nexus API connection.");
  return ApiClient(std::move(*client), settings.api_base, std::move(on_refused));
}

Result<ApiAnswer> ApiClient::send_api_request(const http::Request& request, std::string_view label) const {
  auto response = client_.send(request);
  if (!response) return fail(response.error().message);
  RateLimit rate_limit = read_rate_limit(response->headers());
  long status = response->status();
  if (status == 401) {
    // Runs before the failure is returned, so the owner of the token has already been told when
    // the caller tries again. The check is needed because calling an empty std::function throws.
    if (on_refused_) on_refused_();
    return fail(fmt::format(
        "{} failed: Nexus Mods did not accept the sign-in. Try again, or sign in again if this keeps happening.", label));
  }
  if (status < 200 || status > 299) return fail(fmt::format("{} failed: {}", label, http::status_text(status)));
  // The rate limits were copied out of the headers before the response is moved.
  return ApiAnswer{std::move(*response), std::move(rate_limit)};
}

Result<JsonAnswer> ApiClient::fetch_api_json(const http::Request& request, std::string_view label) const {
  KS_TRY_ASSIGN(answer, send_api_request(request, label));
  // The body is moved into an answer that already exists: g++ 12 takes a json::Value moved into a
  // new one here for uninitialized.
  JsonAnswer json{{}, std::move(answer.rate_limit)};
  KS_TRY_ASSIGN(body, read_strict_json(answer.response));
  json.body = std::move(body);
  return json;
}

Result<SignInClient> build_sign_in_client(const ModSiteSettings& settings) {
  auto client = http::Client::create(client_settings(settings, {}));
  if (!client) return fail("Could not initialize the Nexus Mods connection.");
  return SignInClient(std::move(*client), settings.sign_in_base);
}

http::HttpResult<http::Response> SignInClient::post_form(std::string_view path, const FormPairs& form) const {
  http::Request request;
  request.method = "POST";
  request.url = url(path);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_urlencode(form);
  return client_.send(request);
}

http::HttpResult<std::string> read_capped_body(http::Response& response) {
  return response.read_body(kAnswerSizeLimit, kTooLarge);
}

Result<json::Value> read_strict_json(http::Response& response) {
  auto body = read_capped_body(response);
  // Too large an answer is worded as a decoding error, while other read failures keep their own
  // message.
  if (!body && body.error().kind != http::FailureKind::TooLarge) return fail(body.error().message);
  if (!body) return fail(fmt::format("error decoding response body: {}", kTooLarge));
  auto value = json::parse(*body);
  if (!value) return fail(fmt::format("error decoding response body: {}", value.error().message));
  return std::move(*value);
}

// A byte order mark wins over the Content-Type header and is removed from the text; the header's
// charset counts only when there is no mark. Decoding cannot fail: UTF-8, no charset and an
// encoding ICU does not know all end in the lossy UTF-8 reading.
std::string decode_answer_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::optional<std::string> encoding;
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
    encoding = "UTF-8";
  } else if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    encoding = "UTF-16LE";
  } else if (body.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    encoding = "UTF-16BE";
  } else if (content_type) {
    encoding = charset_of(*content_type);
  }
  if (encoding && !equals_ignoring_ascii_case(*encoding, "utf-8") && !equals_ignoring_ascii_case(*encoding, "utf8")) {
    if (auto text = decode_with(body, *encoding)) return std::move(*text);
  }
  return lossy_utf8(body);
}

Result<json::Value> read_lenient_json(http::Response& response) {
  auto body = read_capped_body(response);
  if (!body) return fail(body.error().message);
  std::string text = decode_answer_text(*body, response.header("Content-Type"));
  // Blank text is no valid JSON and would fail in the parser, so it is answered with an empty
  // object first.
  if (trim_unicode_whitespace(text).empty()) return json::Value(json::Object{});
  return json::parse(text);
}

}  // namespace kestrine::nexus
