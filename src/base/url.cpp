/*
 * Turns raw text into a Url and back into text, and encodes or decodes path segments and form
 * bodies. parse_url cleans the input, then Parser walks it one byte at a time through a state
 * machine that fills a Url, taking parts from the base URL when the input is relative. Host text
 * goes through parse_host, which picks between IPv6, an opaque host, IPv4 and a domain name.
 * Url::href joins the stored parts without encoding them again, so each part must already be in
 * its encoded form when the parser stores it. The form functions work apart from the parser but
 * share its percent-decoding.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "base/text.h"

namespace kestrine {

namespace {

// Input bytes are widened through unsigned char to 0..255, so -1 cannot be mistaken for one of
// them.
constexpr int kEnd = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- percent-encoding ----

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other: Userinfo adds to Path, and Path and SpecialQuery add to Query. '%'
// is in none of them, so an escape already in the input passes through unchanged: "a%20b" does not
// become "a%2520b".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Bytes of a UTF-8 code point are encoded one by one, which is what encoding its UTF-8 form means.
void append_encoded(std::string& out, char c, EncodeSet set) {
  auto byte = static_cast<unsigned char>(c);
  if (in_set(byte, set)) {
    out += fmt::format("%{:02X}", byte);
  } else {
    out.push_back(c);
  }
}

// Returns -1 for a character that is no hex digit. Callers test for that before they use the
// value, and parse_ipv4_number also compares it with its radix.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present, otherwise the '%' is kept as it stands: "%41" gives 4 * 16
    // + 1 = 65, 'A', while "%4" and "%zz" stay as written.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- hosts ----

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host check because it runs on a domain that is already decoded: a '%' still
// there came from an escape such as "%25", and is refused.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, octal with a leading 0, hexadecimal after 0x.
std::optional<uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero. A single "0" has size 1,
  // so it skips both prefix branches and is read as decimal.
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    // hex_value accepts a to f for every radix, so this test is what refuses "1a" in decimal and
    // "08" in octal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Any value above 2^32 fails later; stop growing well before overflow.
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // The cap keeps the next step at 2^40 * 16 + 15 at most, far inside 64 bits, while staying
    // above the largest limit parse_ipv4 checks, 2^32. A long run of digits therefore cannot wrap
    // round to a small, valid number.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// The result has at least one part, even for empty text, so callers may use back() without a
// check. "1.2." gives "1", "2" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts
// as well.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave. "0x7f.1"
// gives 127 and 1, so the address is (127 << 24) + 1, written 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part may use 5 - n bytes when there are n parts: below 2^32 for one part, 2^24 for
  // two, 256 for four. "1.256" passes, since 256 is below 2^24, and becomes 1.0.1.0.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

std::optional<std::string> parse_ipv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  std::string copy(text);
  if (copy.find('%') != std::string::npos) return std::nullopt;  // no zone identifiers
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  // The sixteen network-order bytes become eight 16-bit pieces, the units in which the address is
  // written.
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written "::".
  size_t best_start = 8, best_length = 1;
  // best_length starts at 1 and the comparison is strict, so a lone zero piece is not shortened
  // and the earlier of two equal runs wins. With no such run best_start stays 8, an index the
  // output loop does not reach.
  for (size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written one ':', so only a run at the very start
      // needs both. 1:0:0:2:0:0:0:3 has its longest run at index 4 and comes out as [1:0:0:2::3];
      // eight zero pieces give [::].
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Domain to ASCII without the strict rules: UTS #46 with hyphen and DNS length checks off. An
// all-ASCII domain comes back lower-cased even where UTS #46 would refuse it (an "xn--" label that
// is not valid Punycode, or decodes to something invalid): sites use such names, and for ASCII
// input a successful run gives the same answer. The caller checks forbidden code points.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return lower_ascii(domain);
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // These errors concern label length, empty labels and hyphens, and are let through. Any other
  // bit in info.errors refuses the domain.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports a result too long for the buffer as a failing status, so that case ends here as
  // well and no cut-off name is returned.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

// The order matters for special schemes: escapes are decoded first, then the name is mapped to
// ASCII, and only then are forbidden characters and IPv4 checked. "a%2Fb" is therefore refused for
// the '/' it decodes to, and an escaped digit still counts towards an IPv4 address.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, which guarantees at least two characters for the substr below.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (char c : input) {
      // An opaque host is not decoded, so '%' is let through and its escapes are kept as written.
      if (c != '%' && is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
      append_encoded(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  std::string domain = lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- path segments ----

bool is_single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }

// Path segments keep escapes such as "%2e" undecoded, so the escaped spellings of a dot have to be
// matched here, in either letter case.
bool is_double_dot(std::string_view s) {
  std::string lower = lower_ascii(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// With normalized_only just "C:" matches; without it "C|" does as well. The parser rewrites '|' to
// ':' when it stores a drive letter as the first segment of a file path.
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The letter must be the whole first segment: "C|/x" and "C|" match, "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ---- the parser ----

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash,
  FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

std::string preprocess(std::string_view raw) {
  std::string text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    // Tabs and line breaks are dropped anywhere in the text, not only at its ends, so a scheme or
    // host split by one reads as a single word.
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

// Meant for one run: run() moves url_ out, and the position, buffer and flags are not reset. The
// base URL is borrowed, so it must stay alive until run() returns.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::optional<Url> run() {
    // A state may move the pointer back to have a character (or the end) read again.
    for (;;) {
      // The end is handed to step() as a character of its own, so that each state can finish what
      // it has buffered. The loop stops only if p_ is still at the end afterwards; a state that
      // stepped back gets the end again under the new state.
      int c = p_ < static_cast<long>(in_.size()) ? static_cast<unsigned char>(in_[static_cast<size_t>(p_)]) : kEnd;
      if (!step(c)) return std::nullopt;
      if (p_ >= static_cast<long>(in_.size())) break;
      ++p_;
    }
    return std::move(url_);
  }

 private:
  bool special() const { return is_special_scheme(url_.scheme); }
  std::string_view remaining() const {  // after the current character
    size_t next = static_cast<size_t>(p_ + 1);
    // At the end of the input p_ + 1 lies past the text, where substr would throw, hence the
    // check.
    return next <= in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  // The answer depends on url_.scheme, so the scheme must be stored before a state calls this.
  bool slash(int c) const { return c == '/' || (special() && c == '\\'); }

  void shorten_path() {
    if (url_.scheme == "file" && url_.segments.size() == 1 && is_windows_drive_letter(url_.segments[0], true)) return;
    if (!url_.segments.empty()) url_.segments.pop_back();
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Handles one character (kEnd at the end); false for a failure. May move p_ back to reprocess.
  bool step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_.push_back(lower_ascii(static_cast<char>(c)));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        return true;

      case State::Scheme:
        if (c != kEnd && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer_.push_back(lower_ascii(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme = std::move(buffer_);
          // A moved-from string has no guaranteed content, and the later states expect the buffer
          // to start empty.
          buffer_.clear();
          if (url_.scheme == "file") {
            // The branches run from the special case to the general one. With a base of the same
            // special scheme, "http:x" is relative to that base; with another base or none,
            // "http:x" has the host x.
            state_ = State::File;
          } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            ++p_;
          } else {
            // The optional has to hold a string before the OpaquePath state is entered, since that
            // state appends through it.
            url_.opaque_path = "";
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // The text had no scheme after all, as in "foo/bar". The loop adds one to p_, so -1
          // makes it start again from the first character.
          p_ = -1;
        }
        return true;

      case State::NoScheme:
        // A relative reference needs a base, and a base with an opaque path, such as "mailto:x",
        // has no segments to resolve against, so it takes nothing but a fragment.
        if (base_ == nullptr || (base_->opaque_path && c != '#')) return false;
        if (base_->opaque_path && c == '#') {
          url_.scheme = base_->scheme;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment = "";
          state_ = State::Fragment;
        } else {
          state_ = base_->scheme != "file" ? State::Relative : State::File;
          --p_;
        }
        return true;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return true;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return true;

      case State::Relative:
        // Must come before slash(c), which counts a backslash as a slash only once the scheme is
        // known to be special.
        url_.scheme = base_->scheme;
        if (slash(c)) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.segments = base_->segments;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          } else if (c != kEnd) {
            url_.query.reset();
            shorten_path();
            state_ = State::Path;
            --p_;
          }
        }
        return true;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          state_ = State::Path;
          --p_;
        }
        return true;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        return true;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return true;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_ = "%40" + buffer_;
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // Only the first ':' separates the name from the password. Later ones reach
            // append_encoded and become "%3A".
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, b, EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEnd || slash(c) || c == '?' || c == '#') {
          if (at_sign_seen_ && buffer_.empty()) return false;
          p_ -= static_cast<long>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::Host:
        // Colons between brackets belong to an IPv6 address: in "[::1]:80" only the last one
        // starts the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          auto host = parse_host(buffer_, special());
          if (!host) return false;
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEnd || slash(c) || c == '?' || c == '#') {
          --p_;
          if (special() && buffer_.empty()) return false;
          if (buffer_.empty()) {
            url_.host = "";
          } else {
            auto host = parse_host(buffer_, special());
            if (!host) return false;
            url_.host = std::move(*host);
          }
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::Port:
        if (is_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEnd || slash(c) || c == '?' || c == '#') {
          // A ':' with no digits after it leaves the port unset.
          if (!buffer_.empty()) {
            size_t digits = buffer_.find_first_not_of('0');
            std::string_view significant = digits == std::string::npos ? "0" : std::string_view(buffer_).substr(digits);
            // Leading zeros are already stripped, so "00080" is 80 and passes. More than five
            // significant digits must exceed 65535, and stopping here means from_chars cannot
            // overflow.
            if (significant.size() > 5) return false;
            unsigned port = 0;
            std::from_chars(significant.data(), significant.data() + significant.size(), port);
            if (port > 65535) return false;
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          return false;
        }
        return true;

      case State::File:
        url_.scheme = "file";
        url_.host = "";
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.segments = base_->segments;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          } else if (c != kEnd) {
            url_.query.reset();
            std::string_view rest = std::string_view(in_).substr(static_cast<size_t>(p_));
            // A path that starts with a drive letter replaces the base's path entirely; otherwise
            // only the last segment gives way.
            if (!starts_with_windows_drive_letter(rest)) {
              shorten_path();
            } else {
              url_.segments.clear();
            }
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        return true;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            std::string_view rest =
                p_ < static_cast<long>(in_.size()) ? std::string_view(in_).substr(static_cast<size_t>(p_)) : "";
            if (!starts_with_windows_drive_letter(rest) && !base_->segments.empty() &&
                is_windows_drive_letter(base_->segments[0], true)) {
              url_.segments.push_back(base_->segments[0]);
            }
          }
          state_ = State::Path;
          --p_;
        }
        return true;

      case State::FileHost:
        if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            state_ = State::Path;  // the buffer is the path's first segment
          } else if (buffer_.empty()) {
            url_.host = "";
            state_ = State::PathStart;
          } else {
            // File URLs do not pass through the Port state, so "h:80" arrives here whole and is
            // refused for its ':'.
            auto host = parse_host(buffer_, true);
            if (!host) return false;
            url_.host = *host == "localhost" ? "" : std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEnd) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return true;

      case State::Path:
        if (c == kEnd || slash(c) || c == '?' || c == '#') {
          if (is_double_dot(buffer_)) {
            shorten_path();
            // A dot segment at the end of the path leaves an empty segment behind so that the
            // trailing slash survives: "/a/b/.." becomes "/a/". When a slash follows, the next
            // segment takes that place.
            if (!slash(c)) url_.segments.emplace_back();
          } else if (is_single_dot(buffer_) && !slash(c)) {
            url_.segments.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // Applies only to the first segment of a file path, so "C|" further down is kept as it
            // is.
            if (url_.scheme == "file" && url_.segments.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.segments.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
        } else {
          append_encoded(buffer_, static_cast<char>(c), EncodeSet::Path);
        }
        return true;

      case State::OpaquePath:
        if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c == ' ' && (remaining().starts_with('?') || remaining().starts_with('#'))) {
          // An opaque path never ends in a bare space, so the URL reads back the same without its
          // query or fragment.
          *url_.opaque_path += "%20";
        } else if (c != kEnd) {
          append_encoded(*url_.opaque_path, static_cast<char>(c), EncodeSet::C0Control);
        }
        return true;

      case State::Query:
        if (c == '#' || c == kEnd) {
          // The query is held back raw and encoded at its end. Special schemes also escape the
          // apostrophe, as "%27".
          for (char b : buffer_) append_encoded(*url_.query, b, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return true;

      case State::Fragment:
        if (c != kEnd) append_encoded(*url_.fragment, static_cast<char>(c), EncodeSet::Fragment);
        return true;
    }
    return false;
  }

  std::string in_;
  const Url* base_;
  // Signed, because stepping back from the first character gives -1 until the loop adds one.
  long p_ = 0;
  State state_ = State::SchemeStart;
  // Text gathered for the token being read: scheme, credentials, host, port, path segment or
  // query. A state that finishes with it clears it, or the next token would start with leftovers.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

}  // namespace

// "file" is a special scheme but has no default port, so it gets none here, like an unknown
// scheme.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::path() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : segments) {
    // An empty last segment is what gives a trailing slash: "a" followed by "" is written "/a/",
    // and no segments at all give empty text.
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
    // Without it "web+demo:/.//not-a-host/" would read back with a host.
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return Parser(preprocess(input), base).run();
}

std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    // '%' is escaped here although the parser leaves it alone, because this text is raw and not
    // yet encoded: "50%" becomes "50%25", and a literal "%2F" cannot be read back as a slash.
    if (c == '/' || c == '\\' || c == '%') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      append_encoded(out, c, EncodeSet::Path);
    }
  }
  return out;
}

std::string form_urlencode(const FormPairs& pairs) {
  auto append = [](std::string& out, std::string_view text) {
    for (char c : text) {
      if (c == ' ') {
        out.push_back('+');
      } else if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(c);
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Testing for empty output is enough to find the first pair, since even a pair with an empty
    // name and value writes "=".
    if (!out.empty()) out.push_back('&');
    append(out, name);
    out.push_back('=');
    append(out, value);
  }
  return out;
}

FormPairs parse_form_urlencoded(std::string_view text) {
  auto decode = [](std::string_view piece) {
    std::string spaced(piece);
    // '+' must be replaced before decoding, so that an escaped plus, "%2B", still comes out as '+'
    // and not as a space.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return lossy_utf8(percent_decode(spaced));
  };
  FormPairs pairs;
  while (!text.empty()) {
    size_t end = text.find('&');
    std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    // Splits at the first '=' only: "a=b=c" has the value "b=c", and "a" alone has an empty value.
    size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

}  // namespace kestrine
