// A per-call channel: the page passes one among a command's arguments, as the marker text
// "__CHANNEL__:<id>", and the command sends it JSON messages while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/web_view.h"

namespace kestrine::shell {

class Channel {
 public:
  Channel(WebView web_view, std::uint64_t id) : web_view_(std::move(web_view)), id_(id) {}

  // The id in a marker text; none for any other text.
  static std::optional<std::uint64_t> id_from_marker(std::string_view marker);

  // Any thread; messages arrive in order. A message the page can no longer take is dropped.
  void send(std::string_view message_json) const;

  std::uint64_t id() const { return id_; }

 private:
  WebView web_view_;
  std::uint64_t id_;
};

}  // namespace kestrine::shell
