// The pattern languages of the page's access scopes: glob patterns over absolute paths and URL
// patterns, plus the path normalisation every file path goes through before it is matched.
// Free of GTK so the rules can be tested without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrine::shell {

// Matches `text` against a glob pattern. Both are split at '/'. A component "**" matches any
// number of whole components, none included (so "dir/**" covers dir itself and everything below
// it); within a component '*' matches any run of characters, '?' one character and "[set]" one
// character of the set, where a ']' right after the '[' belongs to the set. Everything else,
// an unclosed '[' included, matches itself. Characters are UTF-8 sequences; case matters.
bool glob_matches(std::string_view pattern, std::string_view text);

// The text with each '*', '?', '[' and ']' enclosed in brackets ("[*]"), so that it matches
// itself only.
std::string glob_escape(std::string_view literal);

// The leading components of a pattern that match exactly one text each, as that text
// ("/a/[[]b[]]/*" gives "/a/[b]"), and the rest of the pattern after the '/' that follows them.
struct LiteralPrefix {
  std::string literal;
  std::string rest;  // empty when the whole pattern is literal
};
LiteralPrefix literal_prefix(std::string_view pattern);

// An absolute path with "." and empty components removed and each ".." taking away the component
// before it; at the root ".." stays at the root, so no number of them leaves "/". None for a path
// that does not start with '/' or holds a NUL byte.
std::optional<std::string> normalize_absolute_path(std::string_view path);

// Matches a URL against a URL pattern "scheme://host[:port]/path". The URL is judged by its
// serialised form (base/url.h: scheme and host lower-cased, the default port dropped, dot
// segments resolved, '\' read as '/' in http(s) URLs), the text the HTTP client requests. Scheme
// and host of the pattern compare without letter case and '*' in its host or path matches any
// run of characters. A pattern without a port admits only the scheme's default port. The URL's
// query and fragment are not looked at. A URL the parser refuses, or one without a host,
// matches nothing.
bool url_matches(std::string_view pattern, std::string_view url);

}  // namespace kestrine::shell
