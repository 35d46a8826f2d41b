// URLs parsed and serialised the way the WHATWG URL standard does it, so that an address is
// judged by the same text a browser would show: scheme and host lower-cased, the default port
// dropped, dot segments removed, backslashes read as slashes in http(s) URLs. Allow-lists compare
// this text, and the HTTP client requests exactly this text, never the raw input, so what was
// checked is what is fetched.
//
// The subset: every state of the basic parser (with a base URL, for redirect targets), IPv4 and
// IPv6 hosts (serialised by the standard's rules), and international host names through ICU's
// UTS #46 mapping. There are no state overrides (no setters), and no validation errors are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrine {

struct Url {
  std::string scheme;    // lower case, without the ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a lower-case ASCII domain, dotted IPv4, "[v6]", or an opaque host of
  // another scheme; empty for a file URL without host; none when the URL has no authority.
  std::optional<std::string> host;
  std::optional<uint16_t> port;        // none when absent or the scheme's default
  std::vector<std::string> segments;   // the path, percent-encoded, when it is not opaque
  std::optional<std::string> opaque_path;  // "mailto:x": the path is one opaque text
  std::optional<std::string> query;    // without the '?'
  std::optional<std::string> fragment; // without the '#'

  bool is_special() const;
  // The URL's text (the standard's "href").
  std::string href() const;
  // The path as serialised: the opaque path, or "/" before each segment.
  std::string path() const;
};

// Parses `input` against an optional base URL; none when it is not a valid URL.
// Input that is not valid UTF-8 is read with U+FFFD for the bad bytes.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (80 for http, 443 for https, ...).
std::optional<uint16_t> default_port(std::string_view scheme);

// `text` as one path segment of an http(s) URL: the path percent-encode set with '/', '\\' and
// '%' added, so the text can neither end the segment nor be read back as another. Dot segments
// ("." and "..") are the caller's to refuse: encoding does not keep a server from resolving them.
std::string encode_path_segment(std::string_view text);

// Name and value pairs of an application/x-www-form-urlencoded text, in order.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs as application/x-www-form-urlencoded text: a space becomes '+', the bytes of
// every character but ASCII letters, digits and "*-._" are percent-encoded.
std::string form_urlencode(const FormPairs& pairs);

// The pairs of such a text (a URL's query, a form body): '+' read as a space, percent-escapes
// decoded, and the result read as UTF-8 with U+FFFD for bad bytes; empty pieces are skipped.
FormPairs parse_form_urlencoded(std::string_view text);

}  // namespace kestrine
