// The page's own origin: the embedded files, served with their content types, and the security
// policy sent with every HTML page.
#pragma once

#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/scheme.h"

namespace kestrine::shell {

// The scheme and origin the page is served from; registered secure and CORS-enabled so that
// module scripts and local storage behave as on https.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";

// The configured policy with the global script hashes, then the page's own, appended to
// "script-src"; directives joined by "; ".
std::string security_policy_for_page(const Context& context, std::string_view page_key);

// The answer to a request for `path` under the page origin: the file by exact key, or 404.
SchemeResponse serve_page_file(const Context& context, std::string_view path);

}  // namespace kestrine::shell
