// `inspect_native_package` and `install_native_package` as the page calls them: the review's
// values handed back to the install, answers in the page's shapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_call.h"
#include "app/dispatcher.h"
#include "base/json.h"
#include "fixtures/native_zips.h"
#include "fixtures/processes.h"
#include "fixtures/profile_samples.h"
#include "mod_profile/profile_lock.h"

namespace kestrine::app {
namespace {

TEST(NativePackageCommands, ReviewThenInstallThroughTheDispatcher) {
  testing::SampleGame sample;
  testing::FakeProcTree proc_tree{sample.tree().make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
  const Dispatcher dispatcher{Services{.processes = &processes}};
  const std::string source = testing::write_native_zip(sample.tree().path("example.zip"), {}).string();
  const std::string args = "\"gameRoot\":" + json::quote(sample.folder().string()) + ",\"source\":" + json::quote(source);

  auto review = testing::call_command(dispatcher, "inspect_native_package", "{" + args + "}");
  ASSERT_TRUE(review.success) << review.json;
  const json::Value reviewed = json::parse(review.json).value();
  EXPECT_EQ(*reviewed.find("action")->as_string(), "install");
  EXPECT_TRUE(reviewed.find("profileRevision")->is_null());
  EXPECT_TRUE(reviewed.find("planId")->is_null());
  EXPECT_EQ(reviewed.find("notices")->as_array()->size(), 3u);
  const std::string sha256 = *reviewed.find("archive")->find("sha256")->as_string();

  // expectedRevision and expectedPlanId may be left out (null); expectedSha256 may not.
  auto missing = testing::call_command(dispatcher, "install_native_package", "{" + args + "}");
  EXPECT_EQ(missing.json,
            "\"invalid args `expectedSha256` for command `install_native_package`: command install_native_package "
            "missing required key expectedSha256\"");
  auto installed = testing::call_command(dispatcher, "install_native_package",
                                         "{" + args + ",\"expectedRevision\":null,\"expectedSha256\":" +
                                             json::quote(sha256) + "}");
  ASSERT_TRUE(installed.success) << installed.json;
  EXPECT_EQ(installed.json, mod_profile::serialize_mod_profile_read(mod_profile::read_profile_lock(sample.folder()).value()).value());

  // A second install with the stale review is refused with the sentence, as a JSON string.
  auto stale = testing::call_command(dispatcher, "install_native_package",
                                     "{" + args + ",\"expectedSha256\":" + json::quote(sha256) + "}");
  EXPECT_FALSE(stale.success);
  EXPECT_EQ(stale.json, "\"The game profile changed during this operation. Retry from the installed mod list to resume "
                        "its current plan.\"");
}

// The pack commands with the page's argument names: prepare a descriptor from the ZIPs, review the
// pack for a game folder with that descriptor, then install it.
TEST(NativePackCommands, PrepareReviewAndInstallThroughTheDispatcher) {
  testing::SampleGame sample;
  testing::FakeProcTree proc_tree{sample.tree().make_dir("proc")};
  platform::ProcProcessList processes{proc_tree.root()};
  const Dispatcher dispatcher{Services{.processes = &processes}};
  const std::vector<std::string> zips = testing::write_native_zips(
      sample.tree().path("zips"),
      {{.id = "kestrine.ui", .folder = "Ui", .required = {{"kestrine.core", "1.0.0"}}}, {.id = "kestrine.core", .folder = "Core"}});
  const std::string sources = "[" + json::quote(zips[0]) + "," + json::quote(zips[1]) + "]";

  // `expected` may be null; `name` and `sources` may not be left out.
  auto missing = testing::call_command(dispatcher, "prepare_native_pack", "{\"sources\":" + sources + "}");
  EXPECT_EQ(missing.json,
            "\"invalid args `name` for command `prepare_native_pack`: command prepare_native_pack missing required key "
            "name\"");
  auto prepared = testing::call_command(dispatcher, "prepare_native_pack",
                                        "{\"name\":\"Two mods\",\"sources\":" + sources + ",\"expected\":null}");
  ASSERT_TRUE(prepared.success) << prepared.json;
  const json::Value answer = json::parse(prepared.json).value();
  EXPECT_EQ(prepared.json.substr(0, 12), R"({"document":)");
  EXPECT_EQ(*answer.find("fileCount")->as_unsigned(), 4u);
  EXPECT_NE(answer.find("totalArchiveBytes"), nullptr);
  EXPECT_NE(answer.find("totalDecodedBytes"), nullptr);
  const std::string descriptor = json::write(*answer.find("document"));

  const std::string review_args = "{\"gameRoot\":" + json::quote(sample.folder().string()) + ",\"sources\":" + sources +
                                  ",\"document\":" + json::quote(descriptor) + "}";
  auto review = testing::call_command(dispatcher, "inspect_native_pack_install", review_args);
  ASSERT_TRUE(review.success) << review.json;
  const json::Value reviewed = json::parse(review.json).value();
  ASSERT_EQ(reviewed.find("packages")->as_array()->size(), 2u);
  // Keys in the page's order.
  EXPECT_NE(review.json.find(
                R"("packages":[{"id":"kestrine.core","name":"Core mod","version":"1.0.0","action":"install","status":"planned"},)"),
            std::string::npos)
      << review.json;
  EXPECT_TRUE(reviewed.find("profileRevision")->is_null());
  EXPECT_TRUE(reviewed.find("planId")->is_null());
  EXPECT_EQ(reviewed.find("notices")->as_array()->size(), 4u);

  // The install takes the review's revision and plan ID back; both may be left out as null.
  const std::string install_args = review_args.substr(0, review_args.size() - 1) + ",\"expectedRevision\":null}";
  auto installed = testing::call_command(dispatcher, "install_native_pack", install_args);
  ASSERT_TRUE(installed.success) << installed.json;
  EXPECT_EQ(installed.json,
            mod_profile::serialize_mod_profile_read(mod_profile::read_profile_lock(sample.folder()).value()).value());
  auto again = testing::call_command(dispatcher, "install_native_pack", install_args);
  EXPECT_EQ(again.json, "\"The game profile changed during this operation. Retry from the installed mod list to resume "
                        "its current plan.\"");
}

}  // namespace
}  // namespace kestrine::app
