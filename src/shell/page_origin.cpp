/*
 * Tells the application's own addresses from others and answers page requests out of the embedded
 * files. A file is found by its key, decompressed and typed by its path; an HTML answer also
 * carries a policy header built for that same key.
 */
#include "shell/page_origin.h"

namespace kestrine::shell {

bool is_page_url(std::string_view url) {
  return url.size() > kPageOrigin.size() && url.starts_with(kPageOrigin) && url[kPageOrigin.size()] == '/';
}

std::string security_policy_for_page(const Context& context, std::string_view page_key) {
  std::string policy;
  for (const PolicyDirective& directive : context.security_policy) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const std::string& source : directive.sources) policy += ' ' + source;
    if (directive.name == "script-src") {
      for (const std::string& hash : context.script_hashes) policy += ' ' + hash;
      // A page without an entry of its own gets the global hashes alone.
      if (auto page = context.page_script_hashes.find(page_key); page != context.page_script_hashes.end()) {
        for (const std::string& hash : page->second) policy += ' ' + hash;
      }
    }
  }
  return policy;
}

SchemeResponse serve_page_file(const Context& context, std::string_view path) {
  const EmbeddedFile* file = context.page_files.find(path);
  if (file == nullptr) return {404, "text/plain", {}, "Not Found"};
  auto bytes = decompress(*file);
  if (!bytes) return {500, "text/plain", {}, bytes.error().message};

  SchemeResponse response{200, std::string(content_type_for(path)), {}, std::move(*bytes)};
  if (response.content_type == "text/html") {
    response.headers.emplace_back("content-security-policy", security_policy_for_page(context, path));
  }
  return response;
}

}  // namespace kestrine::shell
