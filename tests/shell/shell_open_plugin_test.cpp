#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/plugins.h"

namespace kestrine::shell {
namespace {

// Returns false for every target, yet the links are still answered as successes.
class RecordingOpener : public platform::ShellOpener {
 public:
  std::vector<std::string> opened;
  bool open(std::string_view verb, std::string_view target) override {
    opened.push_back(std::string(verb) + " " + std::string(target));
    return false;
  }
};

// The answer the page gets for one call of plugin:shell|open.
CommandAnswer open_with(Plugin& plugin, std::string_view target) {
  CommandAnswer answer;
  Invocation call;
  call.command = "plugin:shell|open";
  call.args_json = json::write(json::Object{{"path", json::Value(target)}});
  // The callback writes to a local by reference, so the answer has to arrive before this function
  // returns.
  call.responder = std::make_shared<Responder>([&answer](CommandAnswer given) { answer = std::move(given); });
  EXPECT_TRUE(plugin.invoke("open", std::move(call)));
  return answer;
}

TEST(ShellOpenPlugin, OpensLinksOnlyNeverPathsOrOtherSchemes) {
  RecordingOpener opener;
  auto plugin = shell_open_plugin(opener);
  for (std::string link : {"https://www.example.org/mods/1", "HTTP://example.org", "mailto:team@example.org",
                           "tel:+441234"}) {
    EXPECT_TRUE(open_with(*plugin, link).success) << link;
  }
  for (std::string target : {"/usr/bin/xterm", "file:///etc/passwd", "javascript:alert(1)", "steam://run/1",
                             "nxm://sonsoftheforest/mods/1/files/2", ""}) {
    CommandAnswer answer = open_with(*plugin, target);
    EXPECT_FALSE(answer.success) << target;
    EXPECT_EQ(answer.json, json::quote("Only http, https, mailto and tel links can be opened: " + target));
  }
  // The exact list proves order, unchanged text and the absence of refused targets; "HTTP" is
  // accepted and passed on in capitals.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"open https://www.example.org/mods/1", "open HTTP://example.org",
                                                     "open mailto:team@example.org", "open tel:+441234"}));
}

}  // namespace
}  // namespace kestrine::shell
