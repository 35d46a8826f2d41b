// A mod-site client wired to test parts: the loopback fake site, an in-memory keyring, a clock
// the test moves, a counting random source, a browser that records, the events sent to the page,
// and background tasks the test can wait for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fixtures/fake_mod_site.h"
#include "fixtures/memory_credentials.h"
#include "nexus/mod_site.h"

namespace kestrine::testing {

class RecordingBrowser final : public platform::ShellOpener {
 public:
  bool open(std::string_view verb, std::string_view target) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(std::string(verb), std::string(target));
    return fails;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> opened;
  bool fails = false;
};

struct Event {
  std::string name;
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
};

inline void PrintTo(const Event& event, std::ostream* out) { *out << event.name << " " << event.payload; }

class ModSiteHarness {
  // First, so they outlive the client whose services use them.
  std::mutex mutex_;
  std::vector<Event> events_;
  std::list<std::thread> tasks_;
  std::atomic<unsigned> next_random_{0};

 public:
  FakeModSite site;
  MemoryCredentialStore credentials;
  // The keyring the client uses: the in-memory one unless a test sets another and restarts.
  platform::CredentialStore* keyring = &credentials;
  RecordingBrowser browser;
  nexus::ModSiteSettingsSource settings{site.settings()};
  std::atomic<nexus::Clock::time_point> now{nexus::Clock::time_point(std::chrono::hours(1000))};
  bool random_fails = false;

  std::unique_ptr<nexus::ModSite> mod_site = make_mod_site();

  ~ModSiteHarness() { wait_for_tasks(); }

  // A fresh client on the same keyring and site: what a restart of the program would have.
  void restart() {
    wait_for_tasks();
    mod_site = make_mod_site();
  }

  void advance(std::chrono::seconds by) { now.store(now.load() + by); }

  // A sign-in stored in the keyring, whose refresh the site answers with this access token.
  void store_sign_in(std::string_view access_token = "access-1") {
    credentials.put(nexus::kRefreshTokenEntry, "refresh-1");
    site.answer(token_path(), token_answer(access_token, 3600, std::nullopt));
  }
  std::string api_path(std::string_view path) const { return fmt::format("{}{}", FakeModSite::kApiHost, path); }
  // The requests that went to the API host.
  std::vector<SeenRequest> api_requests() const {
    std::vector<SeenRequest> seen;
    for (auto& request : site.requests()) {
      if (request.header("Host") == FakeModSite::kApiHost) seen.push_back(std::move(request));
    }
    return seen;
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) {
    std::vector<Event> named;
    for (auto& event : events()) {
      if (event.name == name) named.push_back(std::move(event));
    }
    return named;
  }

  // Joins every background task started so far (and those they start).
  void wait_for_tasks() {
    for (;;) {
      std::list<std::thread> running;
      {
        std::lock_guard lock(mutex_);
        running.swap(tasks_);
      }
      if (running.empty()) return;
      for (auto& task : running) task.join();
    }
  }

  static std::string refresh_token_entry_of(const MemoryCredentialStore& store) {
    return store.secret(nexus::kRefreshTokenEntry).value_or("<none>");
  }

  std::string token_path() const { return fmt::format("{}/oauth/token", FakeModSite::kSignInHost); }
  std::string revoke_path() const { return fmt::format("{}/oauth/revoke", FakeModSite::kSignInHost); }
  std::string game_path() const { return fmt::format("{}/v1/games/sonsoftheforest.json", FakeModSite::kApiHost); }

  // The refresh tokens the site was asked to revoke, in order.
  std::vector<std::string> revoked() const {
    std::vector<std::string> tokens;
    for (const auto& request : site.requests_to(revoke_path())) {
      for (const auto& [name, value] : parse_form_urlencoded(request.body)) {
        if (name == "token") tokens.push_back(value);
      }
    }
    return tokens;
  }

 private:
  std::unique_ptr<nexus::ModSite> make_mod_site() {
    nexus::ModSiteServices services;
    services.settings = &settings;
    services.credentials = keyring;
    services.random = [this](std::span<unsigned char> bytes) -> Status {
      if (random_fails) return fail("no entropy");
      for (auto& byte : bytes) byte = static_cast<unsigned char>(next_random_++);
      return {};
    };
    services.now = [this] { return now.load(); };
    services.browser = &browser;
    services.emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::string(name), std::string(payload)});
    };
    services.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back(std::move(task));
    };
    return std::make_unique<nexus::ModSite>(std::move(services));
  }
};

}  // namespace kestrine::testing
