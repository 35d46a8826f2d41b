// What the mod-site code reaches outside itself: where the site is, the keyring, the random
// source, the clock, the browser, the page and the task runner. Production wiring happens once,
// in src/app; tests put loopback hosts, an in-memory keyring and a clock of their own here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"
#include "base/current_settings.h"
#include "platform/credential_store.h"
#include "platform/shell_open.h"

namespace kestrine::nexus {

using Clock = std::chrono::steady_clock;

// The mod site's addresses and the limits of one request.
struct ModSiteSettings {
  std::string api_base;      // the API host's HTTPS address, no trailing slash
  std::string sign_in_base;  // the sign-in host's HTTPS address, no trailing slash
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // From sending until the whole answer body has been read.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
  http::Transport transport;

  // The build's hosts (src/base/outside_hosts.json).
  static ModSiteSettings production();
};

// The settings a request takes when it starts.
using ModSiteSettingsSource = CurrentSettings<ModSiteSettings>;

struct ModSiteServices {
  const ModSiteSettingsSource* settings = nullptr;
  platform::CredentialStore* credentials = nullptr;
  // Fills the span with cryptographic random bytes.
  std::function<Status(std::span<unsigned char>)> random;
  // A monotonic clock.
  std::function<Clock::time_point()> now;
  platform::ShellOpener* browser = nullptr;
  // Sends an event with a JSON payload to every web view; does nothing while no page is known.
  std::function<void(std::string_view event, std::string_view payload_json)> emit;
  // Runs a task that outlives the call that starts it.
  std::function<void(std::function<void()>)> spawn;
};

}  // namespace kestrine::nexus
