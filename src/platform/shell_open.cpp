/*
 * Turns a folder path into a file URI, or takes a link as it stands, and has GIO launch the
 * default handler for it.
 */
#include "platform/shell_open.h"

#include <string>

#include <gio/gio.h>

namespace kestrine::platform {

namespace {

class GioShellOpener final : public ShellOpener {
 public:
  bool open(std::string_view verb, std::string_view target) override {
    std::string text(target);
    gchar* uri = nullptr;
    if (verb == "explore") {
      uri = g_filename_to_uri(text.c_str(), nullptr, nullptr);
      // A path that cannot become a URI, such as a relative one, counts as a failure, hence true.
      if (uri == nullptr) return true;
    } else {
      uri = g_strdup(text.c_str());
    }
    GError* error = nullptr;
    gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (error != nullptr) g_error_free(error);
    // GIO answers true for success, the interface true for failure.
    return !launched;
  }
};

}  // namespace

ShellOpener& system_shell_opener() {
  static GioShellOpener opener;
  return opener;
}

}  // namespace kestrine::platform
