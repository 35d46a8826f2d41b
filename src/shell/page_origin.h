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

// Whether a web view's address is one of the application's own pages: it starts with the page
// origin followed by '/', so "app://localhost.example/" or "app://localhost@host/" is not.
// The comparison is exact; WebKit reports addresses in their canonical lower-case form.
bool is_page_url(std::string_view url);

// The answer to a call from a page that is not the application's own.
inline constexpr std::string_view kForeignCallerMessage =
    "The program accepts calls only from its own pages.";

// The configured policy with the global script hashes, then the page's own, appended to
// "script-src"; directives joined by "; ".
std::string security_policy_for_page(const Context& context, std::string_view page_key);

// The answer to a request for `path` under the page origin: the file by exact key, or 404.
SchemeResponse serve_page_file(const Context& context, std::string_view path);

}  // namespace kestrine::shell
