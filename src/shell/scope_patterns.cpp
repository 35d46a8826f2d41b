/*
 * Decides whether a path or URL falls under a scope pattern. Globs are split at '/', each
 * component is turned into tokens and matched by character, and a table joins the components
 * around "**". URL patterns are taken apart by parse_pattern and compared field by field with the
 * parsed URL. literal_prefix uses the same tokenizer as the matcher, so both agree on what is
 * literal. glob_matches takes its text as it stands, so a path has to go through
 * normalize_absolute_path first.
 */
#include "shell/scope_patterns.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace kestrine::shell {

namespace {

// The parts are views into `text`. There is one more part than separators: "/a" gives "" and "a",
// and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Length of the UTF-8 sequence at `i`; a byte that starts no valid-looking sequence counts alone.
size_t char_length(std::string_view text, size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as single bytes, so callers never step past
  // the end.
  if (i + length > text.size()) return 1;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// One element of a component pattern.
struct Token {
  enum Kind { Literal, AnyChar, AnyRun, Set } kind = Literal;
  std::vector<std::string_view> chars;  // Literal: the one character; Set: its members
};

// Tokens hold views into `pattern`, which must outlive them. Sets have no ranges or negation:
// "[a-c]" admits 'a', '-' and 'c', and "[]a]" admits ']' and 'a'.
std::vector<Token> tokenize(std::string_view pattern) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      tokens.push_back({Token::AnyRun, {}});
      ++i;
    } else if (c == '?') {
      tokens.push_back({Token::AnyChar, {}});
      ++i;
    } else if (c == '[') {
      // Members start after '['; a ']' in first place is a member, the next one closes the set.
      size_t j = i + 1;
      Token set{Token::Set, {}};
      bool closed = false;
      bool first = true;
      while (j < pattern.size()) {
        if (pattern[j] == ']' && !first) {
          closed = true;
          break;
        }
        size_t length = char_length(pattern, j);
        set.chars.push_back(pattern.substr(j, length));
        j += length;
        first = false;
      }
      if (closed) {
        tokens.push_back(std::move(set));
        i = j + 1;
      } else {
        // No closing ']' was found, so only the '[' is taken as itself and reading resumes right
        // after it: "[a*" is '[', 'a' and a wildcard.
        tokens.push_back({Token::Literal, {pattern.substr(i, 1)}});
        ++i;
      }
    } else {
      size_t length = char_length(pattern, i);
      tokens.push_back({Token::Literal, {pattern.substr(i, length)}});
      i += length;
    }
  }
  return tokens;
}

bool token_takes(const Token& token, std::string_view ch) {
  switch (token.kind) {
    case Token::Literal:
      return token.chars.front() == ch;
    case Token::AnyChar:
      return true;
    case Token::Set:
      for (std::string_view member : token.chars) {
        if (member == ch) return true;
      }
      return false;
    // component_matches deals with runs before it asks about single characters, so a run takes
    // none here.
    case Token::AnyRun:
      break;
  }
  return false;
}

// Matches one path component: the usual backtracking over the last '*'.
bool component_matches(std::string_view pattern, std::string_view text) {
  std::vector<Token> tokens = tokenize(pattern);
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < text.size();) {
    size_t length = char_length(text, i);
    chars.push_back(text.substr(i, length));
    i += length;
  }
  size_t t = 0;
  size_t c = 0;
  size_t star_token = std::string_view::npos;
  size_t star_char = 0;
  // `star_token` and `star_char` remember the last '*' and where the text after its run begins.
  // Going back to the last one is enough, as an earlier '*' could gain nothing by taking more.
  while (c < chars.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::AnyRun) {
      star_token = t++;
      star_char = c;
    } else if (t < tokens.size() && token_takes(tokens[t], chars[c])) {
      ++t;
      ++c;
    } else if (star_token != std::string_view::npos) {
      // Lets the last '*' take one more character and retries what follows it. With "*ab" and
      // "aab", 'b' fails at the second 'a', so the run grows to "a" and "ab" then fits.
      t = star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::AnyRun) ++t;
  // The text is used up; a token left over that is not a '*' still needs a character, so there is
  // no match.
  return t == tokens.size();
}

// The text a component matches when it matches exactly one: literal characters and one-member
// sets only.
std::optional<std::string> component_literal(std::string_view pattern) {
  std::string literal;
  for (const Token& token : tokenize(pattern)) {
    if (token.kind == Token::Literal || (token.kind == Token::Set && token.chars.size() == 1)) {
      literal += token.chars.front();
    } else {
      return std::nullopt;
    }
  }
  return literal;
}

// ---- URLs ----

// A URL pattern "scheme://host[:port]/path", where the host and the path may hold '*'. URLs are
// not read by this: they go through the URL parser, so a pattern is held against the same text
// that is requested.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string port;  // empty: the scheme's default
  std::string path;
};

std::optional<UrlPattern> parse_pattern(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  UrlPattern pattern;
  pattern.scheme = lower_ascii(text.substr(0, colon));
  // A scheme starts with a letter; digits, '+', '-' and '.' may only follow. A '*' in the scheme
  // therefore makes the pattern invalid.
  for (size_t i = 0; i < pattern.scheme.size(); ++i) {
    char c = pattern.scheme[i];
    bool letter = c >= 'a' && c <= 'z';
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  std::string_view host = authority;
  std::string_view port;
  // In a bracketed IPv6 host the search starts at the ']', so "[::1]:8080" splits into "[::1]" and
  // "8080" and not at a colon of the address.
  size_t port_colon = authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.rfind(':');
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
    // Digits only: a '*' as port refuses the whole pattern.
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  pattern.host = lower_ascii(host);
  pattern.port = std::string(port);
  // The parsed URL carries no default port, so an https pattern with ":443" has to lose it too or
  // it would match nothing.
  if (auto standard = default_port(pattern.scheme); standard && pattern.port == std::to_string(*standard)) {
    pattern.port.clear();
  }
  // Query and fragment are cut off, so '?' is no wildcard here. A pattern without a path gets "/",
  // which admits the root path only.
  pattern.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  // push_back rather than assigning "/": GCC 12 at -O2 warns falsely (-Wrestrict) on the assignment.
  if (pattern.path.empty()) pattern.path.push_back('/');
  return pattern;
}

// '*' matches any run of characters, every other character itself.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> want = split(pattern, '/');
  std::vector<std::string_view> have = split(text, '/');
  // matched[i][j]: the first i pattern components match the first j text components.
  std::vector<std::vector<char>> matched(want.size() + 1, std::vector<char>(have.size() + 1, 0));
  matched[0][0] = 1;
  for (size_t i = 1; i <= want.size(); ++i) {
    bool any_depth = want[i - 1] == "**";
    for (size_t j = 0; j <= have.size(); ++j) {
      if (any_depth) {
        matched[i][j] = matched[i - 1][j] || (j > 0 && matched[i][j - 1]);
      } else {
        matched[i][j] = j > 0 && matched[i - 1][j - 1] && component_matches(want[i - 1], have[j - 1]);
      }
    }
  }
  return matched[want.size()][have.size()] != 0;
}

std::string glob_escape(std::string_view literal) {
  std::string escaped;
  // Going byte by byte is enough: these four characters never occur inside a multi-byte UTF-8
  // sequence.
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      escaped += '[';
      escaped += c;
      escaped += ']';
    } else {
      escaped += c;
    }
  }
  return escaped;
}

LiteralPrefix literal_prefix(std::string_view pattern) {
  std::vector<std::string_view> components = split(pattern, '/');
  LiteralPrefix prefix;
  size_t i = 0;
  for (; i < components.size(); ++i) {
    auto literal = component_literal(components[i]);
    if (!literal || components[i] == "**") break;
    if (i > 0) prefix.literal += '/';
    prefix.literal += *literal;
  }
  for (size_t k = i; k < components.size(); ++k) {
    if (k > i) prefix.rest += '/';
    prefix.rest += components[k];
  }
  return prefix;
}

// Works on the text alone, without asking the file system: "/a/./b//../c" becomes "/a/c".
std::optional<std::string> normalize_absolute_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  for (std::string_view component : split(path.substr(1), '/')) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::string normal;
  for (std::string_view component : kept) {
    normal += '/';
    normal += component;
  }
  // When every component was dropped, as for "/" or "/a/..", the root remains.
  return normal.empty() ? "/" : normal;
}

bool url_matches(std::string_view pattern, std::string_view url) {
  auto want = parse_pattern(pattern);
  auto have = parse_url(url);
  if (!want || !have || !have->host) return false;
  // An empty port means the scheme's default on both sides, so plain text comparison is enough.
  std::string port = have->port ? std::to_string(*have->port) : std::string();
  return want->scheme == have->scheme && wildcard_matches(want->host, *have->host) && want->port == port &&
         wildcard_matches(want->path, have->path());
}

}  // namespace kestrine::shell
