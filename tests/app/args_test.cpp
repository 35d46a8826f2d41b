/*
 * Pins the values and exact error texts CommandArgs gives when single keys are read by type, from
 * a JSON body or a bytes payload. Errors surface from the reads, not from construction, so even a
 * broken body first yields an object.
 */
#include "app/args.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrine::app {
namespace {

TEST(CommandArgs, ReasonsAreExact) {
  // One object serves all four reads, so a failed read must not spoil the next. Each wrong value
  // is quoted in its own form: 5 bare, "yes" in quotes.
  auto args = CommandArgs::from_json("open_folder", R"({"path":5,"flag":"yes","extra":true})");
  EXPECT_EQ(args.read<std::string>("missing").error().message,
            "invalid args `missing` for command `open_folder`: command open_folder missing required key missing");
  EXPECT_EQ(args.read<std::string>("path").error().message,
            "invalid args `path` for command `open_folder`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(args.read<bool>("flag").error().message,
            "invalid args `flag` for command `open_folder`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(args.read<uint32_t>("extra").error().message,
            "invalid args `extra` for command `open_folder`: invalid type: boolean `true`, expected u32");
  auto bytes = CommandArgs::bytes_payload("sha256_file");
  EXPECT_EQ(bytes.read<std::string>("path").error().message,
            "invalid args `path` for command `sha256_file`: command sha256_file expected a value for key path but "
            "the IPC call used a bytes payload");
}

TEST(CommandArgs, UnreadableBodyGivesTheReadersMessage) {
  // The body is eight characters long and ends right after the colon, hence column 8.
  auto args = CommandArgs::from_json("sha256_file", "{\"path\":");
  EXPECT_EQ(args.read<std::string>("path").error().message,
            "invalid args `path` for command `sha256_file`: EOF while parsing a value at line 1 column 8");
}

TEST(CommandArgs, ValuesAndOptionalArguments) {
  auto args = CommandArgs::from_json("x", R"({"text":"a\"b","none":null,"n":7})");
  EXPECT_EQ(args.read<std::string>("text").value(), "a\"b");
  EXPECT_EQ(args.read<uint32_t>("n").value(), 7u);
  // An explicit null and an absent key both read as no value.
  EXPECT_EQ(args.read_optional<std::string>("none").value(), std::nullopt);
  EXPECT_EQ(args.read_optional<std::string>("absent").value(), std::nullopt);
  EXPECT_EQ(args.read_optional<std::string>("text").value(), std::optional<std::string>("a\"b"));
  // A present value of the wrong type is still an error: this checks that the read failed, not
  // that it gave an empty optional.
  EXPECT_FALSE(args.read_optional<std::string>("n"));
  // A required argument given as null is mistyped, not missing.
  EXPECT_EQ(args.read<std::string>("none").error().message,
            "invalid args `none` for command `x`: invalid type: null, expected a string");
}

}  // namespace
}  // namespace kestrine::app
