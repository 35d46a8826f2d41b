#include "community/join_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrine::community {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Recorder {
  std::vector<std::string> events;
  EmitEvent emit() {
    return [this](std::string_view event, std::string_view payload) {
      events.push_back(std::string(event) + " " + std::string(payload));
    };
  }
};

TEST(JoinLink, ValidLinkIsStoredLowerCasedAndAnnouncedOnce) {
  PendingJoin pending;
  Recorder recorder;
  handle_join_link(pending, {"/usr/bin/kestrine-manager", "kestrine://join/0F8FAD5B-D9CB-469F-A165-70867728950E"},
                   recorder.emit());
  EXPECT_EQ(recorder.events, std::vector<std::string>{"community-join-pending null"});
  EXPECT_EQ(take_pending_community_join(pending).value(), std::optional<std::string>(kId));
  EXPECT_EQ(take_pending_community_join(pending).value(), std::nullopt);
}

TEST(JoinLink, LaterLinkReplacesAnUntakenOne) {
  PendingJoin pending;
  Recorder recorder;
  handle_join_link(pending, {"app", "kestrine://join/11111111-1111-1111-1111-111111111111"}, recorder.emit());
  handle_join_link(pending, {"app", std::string("kestrine://join/") + kId}, recorder.emit());
  EXPECT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(take_pending_community_join(pending).value(), std::optional<std::string>(kId));
}

TEST(JoinLink, AnythingElseChangesNothing) {
  const std::string link = std::string("kestrine://join/") + kId;
  const std::vector<std::vector<std::string>> ignored = {
      {"app"},
      {"app", link, "extra"},
      {"app", link + "/"},
      {"app", "KESTRINE://join/" + std::string(kId)},
      {"app", "kestrine://Join/" + std::string(kId)},
      {"app", "kestrine://join/0f8fad5bd-9cb-469f-a165-70867728950e"},  // hyphen out of place
      {"app", "kestrine://join/0f8fad5b-d9cb-469f-a165-70867728950g"},  // not hexadecimal
      {"app", "kestrine://join/0f8fad5b-d9cb-469f-a165-70867728950"},   // one short
      {"app", "kestrine://join/"},
      {"app", "kestrine://oauth/nexus/callback?code=x"},
  };
  for (const auto& argv : ignored) {
    PendingJoin pending;
    Recorder recorder;
    handle_join_link(pending, argv, recorder.emit());
    EXPECT_TRUE(recorder.events.empty()) << argv.back();
    EXPECT_EQ(take_pending_community_join(pending).value(), std::nullopt) << argv.back();
  }
}

TEST(JoinLink, BrokenRecordIsReportedAndNotWritten) {
  PendingJoin pending;
  pending.lock().mark_broken();
  Recorder recorder;
  handle_join_link(pending, {"app", std::string("kestrine://join/") + kId}, recorder.emit());
  EXPECT_TRUE(recorder.events.empty());
  auto taken = take_pending_community_join(pending);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "Could not read the requested server.");
}

}  // namespace
}  // namespace kestrine::community
