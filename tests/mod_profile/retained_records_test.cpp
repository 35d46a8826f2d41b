/*
 * Pins down the JSON form of the retained records: the exact text written, what is accepted when
 * reading, and the wording of each refusal. There are two ways in. A slot receipt is read straight
 * from its text, so its errors carry a line and column, while the other records are read from an
 * already parsed JSON value and report no position. The last test covers the byte budget that the
 * writer enforces while a package is being measured.
 */
#include "mod_profile/retained_records.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/native_samples.h"
#include "mod_profile/profile_records.h"

namespace kestrine::mod_profile {
namespace {

using testing::sample_sha256;

// Returns "(read)" on success, otherwise the error message. The text is parsed to a JSON value
// first, so it must be valid JSON; the cases concern the shape of the record, not syntax.
template <class T>
std::string value_error(std::string_view text) {
  auto read = deserialize_profile_record<T>(json::parse(text).value());
  return read ? std::string("(read)") : read.error().message;
}

// The counterpart for slot receipts, which hands over the raw text so that syntax, repeated keys
// and trailing characters are judged too.
std::string slot_error(std::string_view text) {
  auto read = deserialize_slot_receipt(text);
  return read ? std::string("(read)") : read.error().message;
}

// Holds one replaced and one added target, so both the filled and the null form of the optional
// fields are written. The backslashes in the first target show how they are escaped.
SlotReceipt sample_slot_receipt() {
  SlotReceipt receipt;
  receipt.version = 1;
  receipt.root_sha256 = sample_sha256('0');
  receipt.workspace_name = ".kestrine-pack-Ab3dEf6hIj9k";
  receipt.slot = 3;
  receipt.package.targets = {
      {"Mods\\A.dll", sample_sha256('1'), sample_sha256('2'), "backup\\3\\0"},
      {"Mods/new.txt", std::nullopt, sample_sha256('3'), std::nullopt},
  };
  return receipt;
}

TEST(SlotReceipt, WritesCompactTextByteForByteAndReadsItBack) {
  // Inside the raw strings a double backslash is two characters, which is JSON's escape for the
  // single backslash in the sample. Key order and the absence of spaces are part of the
  // expectation.
  const std::string expected =
      R"({"version":1,"rootSha256":")" + sample_sha256('0') +
      R"(","workspaceName":".kestrine-pack-Ab3dEf6hIj9k","slot":3,"package":{"targets":[)"
      R"({"relativePath":"Mods\\A.dll","originalSha256":")" + sample_sha256('1') + R"(","replacementSha256":")" +
      sample_sha256('2') + R"(","backupPath":"backup\\3\\0"},)"
      R"({"relativePath":"Mods/new.txt","originalSha256":null,"replacementSha256":")" + sample_sha256('3') +
      R"(","backupPath":null}]}})";
  auto written = serialize_slot_receipt(sample_slot_receipt());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, expected);
  auto read = deserialize_slot_receipt(expected);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, sample_slot_receipt());
  // Writing the receipt that was read gives the same bytes again, so nothing is lost or reordered
  // on the way through.
  EXPECT_EQ(serialize_slot_receipt(*read).value(), expected);
}

TEST(SlotReceipt, IsReadStrictlyFromItsText) {
  const std::string package = R"({"targets":[]})";
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read when the error is found. In the
  // first row the second "slot" key fills columns 23 to 28, hence column 28. The value 4294967296
  // is one more than a u32 can hold, and 1e0 is refused as floating point although it is a whole
  // number.
  const Case cases[] = {
      // A repeated key fails here, in the receipt, its package and its targets.
      {R"({"version":1,"slot":2,"slot":3})", "duplicate field `slot` at line 1 column 28"},
      {R"({"package":{"targets":[],"targets":[]}})", "duplicate field `targets` at line 1 column 34"},
      {R"({"package":{"targets":[{"relativePath":"a","relativePath":"b"}]}})",
       "duplicate field `relativePath` at line 1 column 57"},
      // Only white space may follow; in the array form an extra element is trailing text.
      {R"({"version":1,"rootSha256":"r","workspaceName":"w","slot":0,"package":{"targets":[]}} x)",
       "trailing characters at line 1 column 86"},
      {R"([1,"r","w",0,{"targets":[]},1])", "trailing characters at line 1 column 29"},
      {R"([1,"r","w",0])", "invalid length 4, expected struct SlotReceipt with 5 elements at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct SlotReceipt at line 1 column 3"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"slot":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"slot":1e0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
  };
  for (const Case& c : cases) EXPECT_EQ(slot_error(c.text), c.error) << c.text;
  // Version 2 is read; the store refuses it.
  EXPECT_EQ(deserialize_slot_receipt(R"({"version":2,"rootSha256":"r","workspaceName":"w","slot":0,"package":)" + package +
                                     "}")
                .value()
                .version,
            2u);

}

// Records may be given as an object or as an array of their fields in order. The object form may
// leave out a target's digests and backup path, but the array form needs all four elements, with
// null for the absent ones.
TEST(RetainedRecords, ReadByTheProfileRules) {
  struct Case {
    const char* text;
    // Each row picks its record type through this pointer to an instance of value_error, which
    // lets one table cover several types.
    std::string (*read)(std::string_view);
    const char* error;
  };
  // A wrong type is reported even where other fields are absent, as with a lone stepIndex of 1.0.
  // A missing restored flag, a null and a 0 are all refused, so the flag has no default. An extra
  // array element is reported as a wrong length here, where the text reader calls it trailing
  // characters.
  const Case cases[] = {
      {R"({"relativePath":"a"})", value_error<RetainedTarget>, "(read)"},
      {R"(["a",null,null])", value_error<RetainedTarget>,
       "invalid length 3, expected struct RetainedTarget with 4 elements"},
      {R"(["a",null,null,null])", value_error<RetainedTarget>, "(read)"},
      {R"({"relativePath":["a"]})", value_error<RetainedTarget>, "invalid type: sequence, expected path string"},
      {R"([])", value_error<RetainedPackage>, "invalid length 0, expected struct RetainedPackage with 1 element"},
      // The array form holds one element, the list: a plain list of targets is not a package.
      {R"([{"relativePath":"a"}])", value_error<RetainedPackage>, "invalid type: map, expected a sequence"},
      {R"({"stepIndex":0,"packageId":"a","files":{"targets":[]}})", value_error<PackReceipt>,
       "missing field `restored`"},
      {R"({"stepIndex":0,"packageId":"a","files":{"targets":[]},"restored":0})", value_error<PackReceipt>,
       "invalid type: integer `0`, expected a boolean"},
      {R"({"stepIndex":0,"packageId":"a","files":{"targets":[]},"restored":null})", value_error<PackReceipt>,
       "invalid type: null, expected a boolean"},
      {R"({"stepIndex":1.0})", value_error<PackReceipt>, "invalid type: floating point `1.0`, expected u64"},
      {R"({"stepIndex":-1})", value_error<PackReceipt>, "invalid value: integer `-1`, expected u64"},
      {R"({"stepIndex":"1"})", value_error<PackReceipt>, "invalid type: string \"1\", expected u64"},
      {R"({"files":[{"relativePath":"a"}]})", value_error<PackReceipt>, "invalid type: map, expected a sequence"},
      {R"([0,"a",[[]],false,1])", value_error<PackReceipt>, "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;

  // Absent digests and backup path are written back as null; an empty list as [].
  auto target = deserialize_profile_record<RetainedTarget>(json::parse(R"({"relativePath":"a"})").value());
  EXPECT_EQ(json::to_text(*target),
            R"({"relativePath":"a","originalSha256":null,"replacementSha256":null,"backupPath":null})");
  // The keys come in reverse order, files uses the array form [[]], and stepIndex is the largest
  // 64-bit unsigned value. The output puts the keys back in their fixed order, writes files as an
  // object, and keeps all digits of the number.
  auto receipt = deserialize_profile_record<PackReceipt>(
      json::parse(R"({"restored":true,"files":[[]],"packageId":"a","stepIndex":18446744073709551615})").value());
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(json::to_text(*receipt),
            R"({"stepIndex":18446744073709551615,"packageId":"a","files":{"targets":[]},"restored":true})");
}

TEST(LimitedReceiptWriter, FitsATextOfExactlyTheBudget) {
  // {"targets":[{"relativePath":"<n>","originalSha256":null,"replacementSha256":null,"backupPath":null}]}
  const std::string frame =
      json::to_text(RetainedPackage{{RetainedTarget{"", std::nullopt, std::nullopt, std::nullopt}}});
  // The filler replaces an empty path, so the text is as long as the frame plus the filler, which
  // is exactly the limit. No character of it needs escaping.
  RetainedPackage package{{RetainedTarget{std::string(kRetainedReceiptByteLimit - frame.size(), 'a'), std::nullopt,
                                          std::nullopt, std::nullopt}}};
  EXPECT_TRUE(measure_compact(package));
  package.targets[0].relative_path.push_back('a');
  // One byte over is refused. This message is also the tail of the longer one that package and
  // pack validation give for oversized receipts.
  auto over = measure_compact(package);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "retained pack receipt limit exceeded");

  package.targets[0].relative_path = "Mods/\xFF";
  // The byte 0xFF cannot occur in UTF-8. The path is short again, so the encoding is what fails
  // and not the size.
  EXPECT_EQ(measure_compact(package).error().message, "path contains invalid UTF-8 characters");

  // The budget is used up across calls: three bytes fill it, an empty write still succeeds when
  // nothing is left, and the next single byte fails.
  LimitedReceiptWriter sink(3);
  EXPECT_TRUE(sink.write(""));
  EXPECT_TRUE(sink.write("abc"));
  EXPECT_TRUE(sink.write(""));
  EXPECT_FALSE(sink.write("d"));
}

}  // namespace
}  // namespace kestrine::mod_profile
