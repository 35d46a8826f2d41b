#include "base/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "fixtures/temp_tree.h"
#include "fixtures/zip_writer.h"

namespace kestrine {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::TempTree;
using testing::ZipFixtureEntry;
using testing::ZipFixtureLayout;

constexpr uint64_t kNoLimit = UINT64_MAX;

// Runs argv[0] found on PATH in `folder`, its standard output into `output`, and waits for it;
// returns its exit status.
int run_in(const fs::path& folder, std::vector<std::string> argv, const fs::path& output = "/dev/null") {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Deterministic bytes that compress a little but not to nothing.
std::string pattern_bytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((state >> 16) % 23 + 'a');
  }
  return bytes;
}

std::map<std::string, ZipEntry> all_entries(ZipArchive& archive) {
  std::map<std::string, ZipEntry> entries;
  for (uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto entry = archive.entry(i);
    EXPECT_TRUE(entry) << entry.error().message << " / " << entry.error().detail;
    if (entry) entries.emplace(entry->name, *entry);
  }
  return entries;
}

// The little-endian number at `at`, and its replacement.
uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 4; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  return value;
}
void put_le(std::string& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

ZipResult<ZipArchive> open_bytes(const TempTree& tree, const std::string& bytes) {
  return ZipArchive::open(tree.write("archive.zip", bytes));
}

// ---- archives from independent writers ----

struct ToolCase {
  const char* label;
  std::vector<std::string> option;
  ZipMethod file_method;
};

void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.label; }

class ZipToolArchive : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ZipToolArchive, ReadsBackEveryFileByteExact) {
  TempTree tree;
  const std::map<std::string, std::string> files = {
      {"src/text.txt", pattern_bytes(300'000, 1)},
      {"src/Mods/Deep/plugin.dll", pattern_bytes(70'001, 2)},
      {"src/empty.bin", ""},
  };
  for (const auto& [name, data] : files) tree.write(name, data);
  tree.make_dir("src/Mods/EmptyFolder");

  std::vector<std::string> argv = {"zip", "-q", "-r"};
  argv.insert(argv.end(), GetParam().option.begin(), GetParam().option.end());
  argv.insert(argv.end(), {"archive.zip", "src"});
  ASSERT_EQ(run_in(tree.root(), argv), 0);

  auto archive = ZipArchive::open(tree.path("archive.zip"));
  ASSERT_TRUE(archive) << archive.error().detail;
  auto entries = all_entries(*archive);
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(entries.count(name)) << name;
    const ZipEntry& entry = entries.at(name);
    EXPECT_FALSE(entry.is_folder);
    EXPECT_EQ(entry.declared_size, data.size());
    EXPECT_EQ(entry.unix_mode().value_or(0) & 0170000, 0100000u) << name;
    if (!data.empty()) {
      EXPECT_EQ(entry.method, GetParam().file_method) << name;
    }
    auto read = archive->read_entry(entry, kNoLimit);
    ASSERT_TRUE(read) << name << ": " << read.error().detail;
    EXPECT_EQ(*read, data) << name;
  }
  ASSERT_TRUE(entries.count("src/Mods/EmptyFolder/"));
  const ZipEntry& folder = entries.at("src/Mods/EmptyFolder/");
  EXPECT_TRUE(folder.is_folder);
  EXPECT_EQ(folder.unix_mode().value_or(0) & 0170000, 0040000u);
  auto folder_data = archive->read_entry(folder, 0);
  ASSERT_TRUE(folder_data);
  EXPECT_EQ(*folder_data, "");
}

INSTANTIATE_TEST_SUITE_P(Methods, ZipToolArchive,
                         ::testing::Values(ToolCase{"stored", {"-0"}, ZipMethod::Stored},
                                           ToolCase{"deflate", {}, ZipMethod::Deflate},
                                           ToolCase{"bzip2", {"-Z", "bzip2"}, ZipMethod::Bzip2}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ZipLibzipArchive, ReadsBackEachMethodAndUtf8Names) {
  TempTree tree;
  const fs::path path = tree.path("libzip.zip");
  struct Item {
    std::string name;
    std::string data;
    int32_t method;
  };
  const std::vector<Item> items = {
      {"stored.bin", pattern_bytes(5000, 3), ZIP_CM_STORE},
      {"Ünïcode/deflated ü.txt", pattern_bytes(3 << 20, 4), ZIP_CM_DEFLATE},
      {"bzip2.txt", pattern_bytes(400'000, 5), ZIP_CM_BZIP2},
  };
  int error = 0;
  zip_t* writer = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  ASSERT_NE(writer, nullptr);
  for (const Item& item : items) {
    zip_source_t* source = zip_source_buffer(writer, item.data.data(), item.data.size(), 0);
    zip_int64_t index = zip_file_add(writer, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_set_file_compression(writer, index, item.method, 0), 0);
  }
  ASSERT_EQ(zip_close(writer), 0);

  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->entry_count(), items.size());
  for (uint64_t i = 0; i < items.size(); ++i) {
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry) << entry.error().detail;
    EXPECT_EQ(entry->name, items[i].name);
    EXPECT_EQ(static_cast<int32_t>(entry->method), items[i].method);
    EXPECT_EQ(entry->index, i);

    // Through a file, as extraction does.
    const fs::path out = tree.path("out-" + std::to_string(i));
    UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    auto written = archive->copy_entry(*entry, entry->declared_size, fd.get());
    ASSERT_TRUE(written) << written.error().detail;
    EXPECT_EQ(*written, items[i].data.size());
    EXPECT_EQ(testing::read_file(out), items[i].data);
  }
}

// ---- lying archives ----

enum class Stage { Open, Entry, Read };

struct RefusalCase {
  std::string label;
  std::vector<ZipFixtureEntry> entries;
  ZipFixtureLayout layout;
  Stage stage;
  ZipErrorKind kind;
  std::string_view message;
  std::function<void(std::string&)> damage = nullptr;  // applied to the written bytes
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

std::vector<RefusalCase> refusal_cases() {
  const std::string data = pattern_bytes(20'000, 7);
  const auto one = [&](uint16_t method) {
    ZipFixtureEntry entry{.name = "file.bin", .data = data};
    entry.method = method;
    return entry;
  };
  std::vector<RefusalCase> cases;
  for (auto [method, label] : {std::pair{uint16_t{0}, "stored"}, {uint16_t{8}, "deflate"}, {uint16_t{12}, "bzip2"}}) {
    auto bad_crc = one(method);
    bad_crc.crc = 0x12345678;
    auto smaller = one(method);
    smaller.declared_size = data.size() - 1;
    auto larger = one(method);
    larger.declared_size = data.size() + 1;
    const std::string name(label);
    cases.push_back({"bad_crc_" + name, {bad_crc}, {}, Stage::Read, ZipErrorKind::CrcMismatch, kZipCrcText});
    cases.push_back({"declared_smaller_" + name, {smaller}, {}, Stage::Read, ZipErrorKind::SizeMismatch, kZipSizeText});
    cases.push_back({"declared_larger_" + name, {larger}, {}, Stage::Read, ZipErrorKind::SizeMismatch, kZipSizeText});
  }

  auto encrypted = one(0);
  encrypted.flags = 0x0001;
  cases.push_back({"encrypted", {encrypted}, {}, Stage::Entry, ZipErrorKind::UnsupportedArchive, kZipUnsupportedText});
  for (uint16_t method : {1, 9, 14, 93, 98}) {
    cases.push_back({"method_" + std::to_string(method), {one(method)}, {}, Stage::Entry,
                     ZipErrorKind::UnsupportedArchive, kZipUnsupportedText});
  }
  // Method 99 is AES encryption: the real method and the key size are in its extra field.
  auto aes = one(99);
  aes.extra = testing::zip_extra_field(0x9901, std::string("\x02\x00" "AE" "\x03\x08\x00", 7));
  cases.push_back({"aes_encrypted", {aes}, {}, Stage::Entry, ZipErrorKind::UnsupportedArchive, kZipUnsupportedText});
  // Shorter than an AES salt, verifier and authentication code: still an encrypted entry.
  auto short_aes = aes;
  short_aes.data = "0123456789";
  short_aes.flags = 0x0001;
  cases.push_back({"aes_encrypted_under_20_bytes", {short_aes}, {}, Stage::Entry, ZipErrorKind::UnsupportedArchive,
                   kZipUnsupportedText});
  short_aes.flags = 0;
  cases.push_back({"aes_under_20_bytes_without_the_encryption_flag", {short_aes}, {}, Stage::Entry,
                   ZipErrorKind::UnsupportedArchive, kZipUnsupportedText});
  cases.push_back({"aes_without_its_field", {one(99)}, {}, Stage::Open, ZipErrorKind::InvalidArchive, kZipInvalidText});

  cases.push_back({"multi_disk", {one(0)}, {.disk = 1, .directory_disk = 1}, Stage::Open,
                   ZipErrorKind::UnsupportedArchive, kZipUnsupportedText});
  cases.push_back({"zip64_directory_on_another_disk", {one(0)}, {.zip64_end = true, .directory_disk = 1}, Stage::Open,
                   ZipErrorKind::UnsupportedArchive, kZipUnsupportedText});
  cases.push_back({"truncated_directory", {one(0), one(8)}, {.directory_cut = 20}, Stage::Open,
                   ZipErrorKind::InvalidArchive, kZipInvalidText});
  cases.push_back({"directory_with_fewer_entries_than_declared", {one(0), one(8)}, {.entry_count_delta = 1},
                   Stage::Open, ZipErrorKind::InvalidArchive, kZipInvalidText});
  // A count no directory of this size can hold is refused before room for it is reserved.
  cases.push_back({"zip64_end_record_declaring_2_to_the_40_entries", {{.name = "a"}}, {.zip64_end = true}, Stage::Open,
                   ZipErrorKind::InvalidArchive, kZipInvalidText, [](std::string& bytes) {
                     const size_t zip64_end = bytes.size() - 22 - 20 - 56;
                     put_le(bytes, zip64_end + 24, uint64_t{1} << 40, 8);
                     put_le(bytes, zip64_end + 32, uint64_t{1} << 40, 8);
                   }});
  // A local header whose lengths run past the end of the file, or an offset far past it, fails
  // when the entry is read: its data would overlap the central directory.
  cases.push_back({"local_header_lengths_past_the_end", {one(0)}, {}, Stage::Entry, ZipErrorKind::InvalidArchive,
                   kZipInvalidText, [](std::string& bytes) { bytes.replace(26, 2, "\xFF\xFF"); }});
  cases.push_back({"local_header_offset_past_the_end", {one(0)}, {}, Stage::Entry, ZipErrorKind::InvalidArchive,
                   kZipInvalidText, [](std::string& bytes) {
                     const size_t central = bytes.size() - 22 - (46 + 8);  // one record named "file.bin"
                     bytes.replace(central + 42, 4, std::string("\x00\x00\x00\x40", 4));
                   }});
  // libzip checks a flagged name's UTF-8 structure itself, and refuses the whole archive.
  auto bad_utf8 = one(0);
  bad_utf8.name = "bad\xFF.txt";
  bad_utf8.flags = 0x0800;
  cases.push_back({"utf8_flag_on_invalid_name", {bad_utf8}, {}, Stage::Open, ZipErrorKind::InvalidArchive, kZipInvalidText});
  // An overlong '/' passes libzip's check but not ours.
  auto overlong = one(0);
  overlong.name = "a\xC0\xAF" "b";
  overlong.flags = 0x0800;
  cases.push_back({"utf8_flag_on_overlong_name", {overlong}, {}, Stage::Entry, ZipErrorKind::InvalidArchive, kZipInvalidText});
  // ... and the stored name is checked as well when a Unicode path field names something valid.
  overlong.extra = testing::zip_unicode_path_field(overlong.name, "ab");
  cases.push_back({"utf8_flag_on_overlong_name_with_unicode_path_field", {overlong}, {}, Stage::Entry,
                   ZipErrorKind::InvalidArchive, kZipInvalidText});
  return cases;
}

class ZipRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ZipRefusal, GivesItsError) {
  const RefusalCase& c = GetParam();
  TempTree tree;
  std::string bytes = build_zip(c.entries, c.layout);
  if (c.damage) c.damage(bytes);
  auto archive = open_bytes(tree, bytes);
  auto check = [&](const ZipError& error, Stage stage) {
    EXPECT_EQ(stage, c.stage) << error.detail;
    EXPECT_EQ(error.kind, c.kind) << error.detail;
    EXPECT_EQ(error.message, c.message);
  };
  if (!archive) return check(archive.error(), Stage::Open);
  auto entry = archive->entry(0);
  if (!entry) return check(entry.error(), Stage::Entry);
  auto read = archive->read_entry(*entry, kNoLimit);
  ASSERT_FALSE(read) << "read " << read->size() << " bytes";
  check(read.error(), Stage::Read);

  // The same verdict through the other read paths.
  auto out = tree.path("out.bin");
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  auto copied = archive->copy_entry(*entry, kNoLimit, fd.get());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, c.kind);
}

INSTANTIATE_TEST_SUITE_P(Lies, ZipRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.label; });

TEST(ZipRefusal, NonZipFilesAreInvalid) {
  TempTree tree;
  for (std::string bytes : {std::string("just some text\n"), std::string(), std::string(100, '\0'),
                            std::string("PK\x05\x06", 4)}) {
    auto archive = open_bytes(tree, bytes);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind, ZipErrorKind::InvalidArchive);
    EXPECT_EQ(archive.error().message, "invalid Zip archive");
  }
  // An end record alone is the smallest real archive: it has no entries.
  auto empty = open_bytes(tree, build_zip({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->entry_count(), 0u);
}

TEST(ZipRefusal, SystemErrorsCarryTheSystemText) {
  TempTree tree;
  auto missing = ZipArchive::open(tree.path("missing.zip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ZipErrorKind::Io);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(static_cast<Error>(missing.error()).kind, ErrorKind::NotFound);

  auto folder = ZipArchive::open(tree.make_dir("folder.zip"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");

  ASSERT_EQ(::mkfifo(tree.path("fifo.zip").c_str(), 0600), 0);
  auto fifo = ZipArchive::open(tree.path("fifo.zip"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "invalid Zip archive");

  auto archive = open_bytes(tree, build_zip({{.name = "a", .data = "data"}}));
  ASSERT_TRUE(archive);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry);
  UniqueFd read_only(::open(tree.path("archive.zip").c_str(), O_RDONLY | O_CLOEXEC));
  auto copied = archive->copy_entry(*entry, kNoLimit, read_only.get());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, ZipErrorKind::Write);
  EXPECT_EQ(copied.error().message, "Bad file descriptor (os error 9)");
}

// ---- limits ----

TEST(ZipLimit, ExactLimitPassesAndOneByteLessIsRefused) {
  TempTree tree;
  const std::string data = pattern_bytes(100'000, 9);
  for (uint16_t method : {0, 8, 12}) {
    auto archive = open_bytes(tree, build_zip({{.name = "f", .data = data, .method = method}}));
    ASSERT_TRUE(archive);
    auto entry = archive->entry(0);
    ASSERT_TRUE(entry);
    auto exact = archive->read_entry(*entry, data.size());
    ASSERT_TRUE(exact) << method << ": " << exact.error().detail;
    EXPECT_EQ(*exact, data);
    auto under = archive->read_entry(*entry, data.size() - 1);
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error().kind, ZipErrorKind::LimitExceeded) << method;
    EXPECT_EQ(under.error().message, kZipLimitText);
  }
}

// A small declared size over a large compressed payload: the copy stops one byte past the limit
// and the file holds no more than the limit.
TEST(ZipLimit, LyingDeclaredSizeCannotFillTheDisk) {
  TempTree tree;
  const std::string zeros(32 << 20, '\0');
  for (uint16_t method : {8, 12}) {
    auto archive = open_bytes(tree, build_zip({{.name = "bomb", .data = zeros, .method = method, .declared_size = 100}}));
    ASSERT_TRUE(archive);
    auto entry = archive->entry(0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->declared_size, 100u);
    const fs::path out = tree.path("bomb-" + std::to_string(method));
    UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    auto copied = archive->copy_entry(*entry, entry->declared_size, fd.get());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ZipErrorKind::LimitExceeded);
    EXPECT_EQ(fs::file_size(out), 100u);
  }
}

TEST(ZipLimit, HugeDeclaredSizeReservesOnlyWhatTheLimitAllows) {
  TempTree tree;
  auto archive = open_bytes(tree, build_zip({{.name = "f", .data = "tiny", .method = 8,
                                              .declared_size = uint64_t{1} << 62, .zip64 = true}},
                                            {.zip64_end = true}));
  ASSERT_TRUE(archive);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry);
  auto read = archive->read_entry(*entry, kNoLimit);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ZipErrorKind::SizeMismatch);
}

TEST(ZipLimit, PulledReadingStopsAtTheLimitAndStaysFailed) {
  TempTree tree;
  auto archive = open_bytes(tree, build_zip({{.name = "f", .data = std::string(1000, 'x'), .method = 8}}));
  ASSERT_TRUE(archive);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry);
  auto reader = archive->open_entry(*entry, 999);
  ASSERT_TRUE(reader);
  char buffer[4096];
  auto first = reader->read(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 999u);
  auto second = reader->read(buffer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ZipErrorKind::LimitExceeded);
  EXPECT_EQ(reader->bytes_read(), 999u);
  auto third = reader->read(buffer);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, ZipErrorKind::LimitExceeded);
}

// ---- ZIP64 ----

TEST(ZipZip64, SixtyFourBitRecordsAreRead) {
  TempTree tree;
  const std::string data = pattern_bytes(10'000, 11);
  auto archive = open_bytes(tree, build_zip({{.name = "small.bin", .data = data, .method = 8, .zip64 = true},
                                             {.name = "big.bin", .data = "x", .declared_size = uint64_t{5} << 32, .zip64 = true},
                                             {.name = "max.bin", .data = "x", .declared_size = UINT64_MAX, .zip64 = true}},
                                            {.zip64_end = true}));
  ASSERT_TRUE(archive) << archive.error().detail;
  ASSERT_EQ(archive->entry_count(), 3u);
  auto small = archive->entry(0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->declared_size, data.size());
  auto read = archive->read_entry(*small, kNoLimit);
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*read, data);

  auto big = archive->entry(1);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->declared_size, uint64_t{5} << 32);
  EXPECT_EQ(big->compressed_size, 1u);
  auto max = archive->entry(2);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->declared_size, UINT64_MAX);
  auto lie = archive->read_entry(*max, kNoLimit);
  ASSERT_FALSE(lie);
  EXPECT_EQ(lie.error().kind, ZipErrorKind::SizeMismatch);
}

// ---- readers for other threads ----

// A second reader reads the directory the first one chose, even once the file has grown another end
// record, and lives on without the first.
TEST(ZipReopen, ReadsTheSameDirectoryAndOutlivesTheFirstReader) {
  TempTree tree;
  const std::string data = pattern_bytes(50'000, 3);
  const fs::path path = tree.write("archive.zip", build_zip({{.name = "a.bin", .data = data, .method = 8},
                                                             {.name = "b.txt", .data = "bee", .method = 12, .zip64 = true}},
                                                            {.zip64_end = true}));
  auto first = std::make_optional(ZipArchive::open(path));
  ASSERT_TRUE(*first) << (*first).error().detail;
  {
    std::ofstream appended(path, std::ios::binary | std::ios::app);
    appended << build_zip({{.name = "other.txt", .data = "another archive"}});
  }
  auto second = (*first)->reopen();
  ASSERT_TRUE(second) << second.error().detail;
  first.reset();

  ASSERT_EQ(second->entry_count(), 2u);
  const std::map<std::string, ZipEntry> entries = all_entries(*second);
  ASSERT_EQ(entries.size(), 2u);
  auto a = second->read_entry(entries.at("a.bin"), kNoLimit);
  ASSERT_TRUE(a) << a.error().detail;
  EXPECT_EQ(*a, data);
  auto b = second->read_entry(entries.at("b.txt"), kNoLimit);
  ASSERT_TRUE(b) << b.error().detail;
  EXPECT_EQ(*b, "bee");
}

// ---- names and attributes ----

struct NameCase {
  const char* label;
  std::string stored;
  uint16_t flags;
  std::string extra;
  std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

class ZipName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ZipName, IsDecoded) {
  TempTree tree;
  const NameCase& c = GetParam();
  auto archive = open_bytes(tree, build_zip({{.name = c.stored, .data = "x", .flags = c.flags, .extra = c.extra}}));
  ASSERT_TRUE(archive);
  auto entry = archive->entry(0);
  ASSERT_TRUE(entry) << entry.error().detail;
  EXPECT_EQ(entry->name, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, ZipName,
    ::testing::Values(
        NameCase{"cp437", "Mods/\x81" "ber \xE1" "\x9E\xB3\xFF.txt", 0, "", "Mods/über ß₧│\u00A0.txt"},
        NameCase{"cp437_control_byte_is_itself", "a\x01" "b", 0, "", "a\x01" "b"},
        NameCase{"utf8_flagged", "Mods/\xC3\xBC" "ber.txt", 0x0800, "", "Mods/über.txt"},
        // Unflagged UTF-8 bytes are code page 437 all the same.
        NameCase{"utf8_bytes_unflagged", "\xC3\xBC.txt", 0, "", "├╝.txt"},
        NameCase{"unicode_path_field", "\x81.txt", 0, testing::zip_unicode_path_field("\x81.txt", "ü.txt"), "ü.txt"},
        // The Unicode path field names another path: the stored name is the one other tools show.
        NameCase{"unicode_path_field_naming_another_path", "Kestrine/Mods/pkg/read\x81me.txt", 0,
                 testing::zip_unicode_path_field("Kestrine/Mods/pkg/read\x81me.txt", "Kestrine/Mods/other/evil.txt"),
                 "Kestrine/Mods/pkg/readüme.txt"},
        NameCase{"utf8_flagged_with_unicode_path_field", "Mods/\xC3\xBC" "ber.txt", 0x0800,
                 testing::zip_unicode_path_field("Mods/\xC3\xBC" "ber.txt", "Mods/evil.txt"), "Mods/über.txt"},
        NameCase{"ascii", "BepInEx/core/BepInEx.Core.dll", 0, "", "BepInEx/core/BepInEx.Core.dll"}),
    [](const auto& info) { return std::string(info.param.label); });

// Entries without the field keep libzip's reading, which must agree with the directory as read
// for the fielded ones, through a ZIP64 end record too.
TEST(ZipName, EveryNameIsRightBesideUnicodePathFields) {
  using testing::zip_unicode_path_field;
  const std::string cp437 = "Mods/b\x81.txt";
  const std::string flagged = "Mods/\xC3\xA9t\xC3\xA9.txt";
  const std::vector<ZipFixtureEntry> entries = {
      {.name = "Mods/a.txt", .data = "a"},
      {.name = cp437, .data = "b",
       .extra = testing::zip_extra_field(0x5455, std::string("\x01\0\0\0\0", 5)) +
                zip_unicode_path_field(cp437, "Mods/evil.txt")},
      {.name = "Mods/c\x81.txt", .data = "c"},
      {.name = flagged, .data = "d", .flags = 0x0800, .extra = zip_unicode_path_field(flagged, "Mods/evil2.txt")},
      // A field whose CRC-32 is not the stored name's: libzip keeps the stored name as well.
      {.name = "Mods/e.txt", .data = "e", .extra = zip_unicode_path_field("other", "Mods/evil3.txt")},
      // A NUL stays in the name, for the callers' name checks to refuse (libzip would make it a space).
      {.name = std::string("Mods/f\0g.txt", 12), .data = "f"},
  };
  const std::vector<std::string> expected = {"Mods/a.txt", "Mods/bü.txt",  "Mods/cü.txt",
                                             "Mods/été.txt", "Mods/e.txt", std::string("Mods/f\0g.txt", 12)};
  for (bool zip64 : {false, true}) {
    TempTree tree;
    auto archive = open_bytes(tree, build_zip(entries, {.zip64_end = zip64}));
    ASSERT_TRUE(archive) << archive.error().detail;
    std::vector<std::string> names;
    for (uint64_t i = 0; i < archive->entry_count(); ++i) {
      auto entry = archive->entry(i);
      ASSERT_TRUE(entry) << entry.error().detail;
      names.push_back(entry->name);
      EXPECT_EQ(archive->read_entry(*entry, kNoLimit).value_or("failed"), entries[i].data);
    }
    EXPECT_EQ(names, expected) << (zip64 ? "ZIP64" : "plain");
  }
}

// ---- one central directory ----


// `outer` with `inner` as its comment, `inner`'s directory offset moved to where it now lies: two
// end records whose comments both end at the end of the file, each naming its own directory.
std::string with_second_archive_in_comment(std::string outer, std::string inner) {
  put_le(inner, inner.size() - 6, outer.size() + le32(inner, inner.size() - 6), 4);
  put_le(outer, outer.size() - 2, inner.size(), 2);
  return outer + inner;
}

// libzip settles on the first of two such end records, other tools on the last: the archive would
// hold one thing for one tool and another for the next. No one directory, no archive.
// Zero padding after both does not make either of them the archive's.
TEST(ZipDirectory, TwoEndRecordsNamingDifferentDirectoriesAreInvalid) {
  const std::string bytes = with_second_archive_in_comment(build_zip({{.name = "Mods/good.txt", .data = "good"}}),
                                                           build_zip({{.name = "Mods/evil.txt", .data = "evil"}}));
  for (const std::string& padding : {std::string(), std::string(4096, '\0')}) {
    SCOPED_TRACE(padding.size());
    TempTree tree;
    auto archive = open_bytes(tree, bytes + padding);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind, ZipErrorKind::InvalidArchive);
    EXPECT_EQ(archive.error().message, kZipInvalidText);
    EXPECT_NE(archive.error().detail.find("two end records"), std::string::npos) << archive.error().detail;
  }
}

// Two archives one after the other, the second's offsets moved to where it now lies, so that
// both directories read whole: the second end record stands in the bytes after the first one's.
std::string with_second_archive_after(const std::string& first, std::string second) {
  put_le(second, second.size() - 6, first.size() + le32(second, second.size() - 6), 4);
  for (size_t at = 0; (at = second.find(std::string("PK\x01\x02", 4), at)) != std::string::npos; at += 4) {
    put_le(second, at + 42, first.size() + le32(second, at + 42), 4);
  }
  return first + second;
}

// Whichever end record a tool settles on, the other one names another directory that reads
// whole, holding another Mods/a.txt: refused in every layout, with bytes after both or not.
TEST(ZipDirectory, AnotherEndRecordNamingAnotherDirectoryIsInvalidInEveryLayout) {
  const std::string good = build_zip({{.name = "Mods/a.txt", .data = "good"}});
  const std::string evil = build_zip({{.name = "Mods/a.txt", .data = "evil"}});
  const std::string more = std::string(100, '\0') + "more";
  // (A) the second end record in the bytes after the first one's comment, more bytes after it.
  const std::string after = with_second_archive_after(good, evil);
  // (B) the first end record's comment runs past the end of the file and holds the second.
  std::string past = after;
  put_le(past, good.size() - 2, evil.size() + more.size() + 1, 2);
  const std::pair<std::string, std::string> layouts[] = {
      {"after, with more bytes", after + more},
      {"after, ending the file", after},
      {"in a comment that runs past the file, with more bytes", past + more},
      {"in a comment that runs past the file, ending it", past},
  };
  for (const auto& [what, bytes] : layouts) {
    SCOPED_TRACE(what);
    TempTree tree;
    auto archive = open_bytes(tree, bytes);
    if (archive) {
      ADD_FAILURE() << "read with " << archive->entry_count() << " entries";
      continue;
    }
    EXPECT_EQ(archive.error().kind, ZipErrorKind::InvalidArchive);
    EXPECT_EQ(archive.error().message, kZipInvalidText);
    EXPECT_NE(archive.error().detail.find("two end records"), std::string::npos) << archive.error().detail;
  }
  // Each archive alone, with more bytes after it, is read.
  for (const std::string& alone : {good, evil}) {
    TempTree tree;
    auto archive = open_bytes(tree, alone + more);
    ASSERT_TRUE(archive) << archive.error().detail;
    EXPECT_EQ(archive->entry_count(), 1u);
  }
}

// The same when every record of the last directory carries a Unicode path field and the two
// directories declare different numbers of records: the counts alone must not decide which one is
// read.
TEST(ZipDirectory, TwoDirectoriesOfDifferentSizesAreInvalid) {
  auto plain = [](size_t count) {
    std::vector<ZipFixtureEntry> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back({.name = "Mods/a" + std::to_string(i) + ".txt", .data = "a"});
    return build_zip(entries);
  };
  auto fielded = [](size_t count) {
    std::vector<ZipFixtureEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      const std::string stored = "Mods/read\x81me" + std::to_string(i) + ".txt";
      entries.push_back({.name = stored, .data = "x",
                         .extra = testing::zip_unicode_path_field(stored, "Mods/evil" + std::to_string(i) + ".txt")});
    }
    return build_zip(entries);
  };
  const std::pair<size_t, size_t> cases[] = {{1, 2}, {2, 1}};  // records in the first directory, in the last
  for (const auto& [first, last] : cases) {
    SCOPED_TRACE(std::to_string(first) + " first, " + std::to_string(last) + " last");
    TempTree tree;
    auto archive = open_bytes(tree, with_second_archive_in_comment(plain(first), fielded(last)));
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind, ZipErrorKind::InvalidArchive);
    EXPECT_EQ(archive.error().message, kZipInvalidText);
    EXPECT_NE(archive.error().detail.find("two end records"), std::string::npos) << archive.error().detail;
  }
}

// End-record signatures that are not the archive's own end record: inside a stored archive, or in
// the comment.
TEST(ZipDirectory, EndRecordSignaturesInsideTheArchiveAreData) {
  TempTree tree;
  const std::string inner = build_zip({{.name = "inner.txt", .data = "inner"}});
  // A stored archive as the last entry puts its end record in the tail, followed by the outer
  // directory: it is data, not the archive's end.
  auto nested = open_bytes(tree, build_zip({{.name = "Mods/a.txt", .data = "a"}, {.name = "Mods/inner.zip", .data = inner}}));
  ASSERT_TRUE(nested) << nested.error().detail;
  auto names = all_entries(*nested);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(nested->read_entry(names.at("Mods/inner.zip"), kNoLimit).value_or("failed"), inner);

  // A stored empty archive is an end record alone, naming no entry: data as well.
  const std::string empty = build_zip({});
  ASSERT_EQ(empty.size(), 22u);
  auto with_empty = open_bytes(tree, build_zip({{.name = "Mods/a.txt", .data = "a"}, {.name = "Mods/empty.zip", .data = empty}}));
  ASSERT_TRUE(with_empty) << with_empty.error().detail;
  EXPECT_EQ(with_empty->entry_count(), 2u);

  // A comment that holds a bare end-record signature whose own comment runs past the file.
  std::string commented = build_zip({{.name = "a.txt", .data = "a"}});
  const std::string stray = std::string("PK\x05\x06", 4) + std::string(16, '\0') + "\x40\x00";
  put_le(commented, commented.size() - 2, stray.size(), 2);
  auto with_stray = open_bytes(tree, commented + stray);
  ASSERT_TRUE(with_stray) << with_stray.error().detail;
  EXPECT_EQ(with_stray->entry_count(), 1u);
}

// Bytes after the end record that its comment does not cover, as bsdtar writing to standard output
// leaves them (zeros up to its block size): the archive is read whole, as other readers read it.
TEST(ZipDirectory, BytesAfterTheEndRecordAreIgnored) {
  TempTree tree;
  const std::map<std::string, std::string> files = {{"src/a.txt", "alpha"}, {"src/Mods/b.bin", pattern_bytes(70'001, 5)}};
  for (const auto& [name, data] : files) tree.write(name, data);
  auto reads_whole = [&](const fs::path& path) {
    auto archive = ZipArchive::open(path);
    ASSERT_TRUE(archive) << archive.error().detail;
    auto entries = all_entries(*archive);
    for (const auto& [name, data] : files) {
      ASSERT_TRUE(entries.count(name)) << name;
      EXPECT_EQ(archive->read_entry(entries.at(name), kNoLimit).value_or("failed"), data) << name;
    }
  };

  ASSERT_EQ(run_in(tree.root(), {"bsdtar", "--format", "zip", "-cf", "-", "src"}, tree.path("bsdtar.zip")), 0);
  std::string written = testing::read_file(tree.path("bsdtar.zip"));
  const uint32_t end_record = static_cast<uint32_t>(written.rfind(std::string("PK\x05\x06", 4)));
  ASSERT_GT(written.size(), end_record + 22u) << "bsdtar wrote no padding";
  reads_whole(tree.path("bsdtar.zip"));

  ASSERT_EQ(run_in(tree.root(), {"zip", "-q", "-r", "tool.zip", "src"}), 0);
  const std::string tool = testing::read_file(tree.path("tool.zip"));
  for (const std::string& trailing : {std::string(10'240 - tool.size() % 10'240, '\0'), std::string("trailing"),
                                      std::string("PK\x05\x06", 4) + std::string(100, '\xFF')}) {
    SCOPED_TRACE(trailing.size());
    reads_whole(tree.write("padded.zip", tool + trailing));
  }
}

// Entries whose data overlaps another entry's local header, or the same local header named twice:
// the overlap bomb, where a small file expands to gigabytes. Refused when the entry is read, before
// any of its data is.
TEST(ZipDirectory, OverlappingEntriesAreInvalid) {
  const std::string data = pattern_bytes(4000, 3);
  // Every central record names the first entry's local header.
  auto shared = [&] {
    std::string bytes = build_zip({{.name = "a.bin", .data = data}, {.name = "b.bin", .data = data}});
    const size_t second_record = le32(bytes, bytes.size() - 6) + 46 + 5;
    put_le(bytes, second_record + 42, 0, 4);
    return bytes;
  }();
  // The first entry declares more compressed bytes than it has: its data runs into the second
  // entry's local header.
  auto running_on = [&] {
    std::string bytes = build_zip({{.name = "a.bin", .data = data}, {.name = "b.bin", .data = data}});
    const size_t first_record = le32(bytes, bytes.size() - 6);
    put_le(bytes, first_record + 20, data.size() + 1, 4);
    return bytes;
  }();
  // The last entry's data runs into the central directory.
  auto into_directory = [&] {
    std::string bytes = build_zip({{.name = "a.bin", .data = data}});
    const size_t record = le32(bytes, bytes.size() - 6);
    put_le(bytes, record + 20, data.size() + 1, 4);
    return bytes;
  }();
  const std::pair<const char*, std::string> cases[] = {
      {"one local header for two entries", shared},
      {"data running into the next entry", running_on},
      {"data running into the central directory", into_directory},
  };
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    TempTree tree;
    auto archive = open_bytes(tree, bytes);
    ASSERT_TRUE(archive) << archive.error().detail;
    std::optional<ZipError> refused;
    for (uint64_t i = 0; i < archive->entry_count() && !refused; ++i) {
      if (auto entry = archive->entry(i); !entry) refused = entry.error();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, ZipErrorKind::InvalidArchive);
    EXPECT_EQ(refused->message, kZipInvalidText);
    EXPECT_NE(refused->detail.find("overlaps"), std::string::npos) << refused->detail;
  }
}

// libzip carries a code page 437 table of its own (it differs from the standard one only below
// 0x20): the two independent tables must agree on every high byte.
TEST(ZipName, Cp437TableAgreesWithLibzipForEveryHighByte) {
  TempTree tree;
  std::string high;
  for (int byte = 0x80; byte <= 0xFF; ++byte) high.push_back(static_cast<char>(byte));
  const fs::path path = tree.write("archive.zip", build_zip({{.name = high, .data = ""}}));
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(cp437_to_utf8(high), zip_get_name(archive, 0, ZIP_FL_ENC_STRICT));
  zip_discard(archive);
}

TEST(ZipName, FolderFlagFollowsTheTrailingSeparator) {
  TempTree tree;
  auto archive = open_bytes(tree, build_zip({{.name = "a/", .data = ""}, {.name = "b\\", .data = ""}, {.name = "c", .data = ""}}));
  ASSERT_TRUE(archive);
  std::vector<bool> folders;
  for (uint64_t i = 0; i < 3; ++i) folders.push_back(archive->entry(i)->is_folder);
  EXPECT_EQ(folders, (std::vector<bool>{true, true, false}));
}

TEST(ZipAttributes, UnixModeByHostSystem) {
  struct Case {
    uint8_t host;
    uint32_t attributes;
    std::optional<uint32_t> mode;
  };
  const std::vector<Case> cases = {
      {3, 0120777u << 16, 0120777u},           // a Unix symbolic link
      {3, (0100755u << 16) | 0x20, 0100755u},  // Unix, with DOS bits below
      {3, 0x10, 0u},                           // Unix host, type bits 0
      {0, 0x10, 0040000u},                     // MS-DOS folder attribute
      {0, 0x20, 0100000u},                     // MS-DOS archive attribute: a file
      {0, 0, std::nullopt},
      {3, 0, std::nullopt},
      {10, 0x10, std::nullopt},                // NTFS host
  };
  TempTree tree;
  std::vector<ZipFixtureEntry> entries;
  for (const Case& c : cases) {
    entries.push_back({.name = "e" + std::to_string(entries.size()), .data = "", .host = c.host,
                       .external_attributes = c.attributes});
  }
  auto archive = open_bytes(tree, build_zip(entries));
  ASSERT_TRUE(archive);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto entry = archive->entry(i);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->host_system, cases[i].host);
    EXPECT_EQ(entry->external_attributes, cases[i].attributes);
    EXPECT_EQ(entry->unix_mode(), cases[i].mode) << "case " << i;
  }
}

// ---- the caller's descriptor ----

TEST(ZipDescriptor, StaysTheCallersAndKeepsItsPosition) {
  TempTree tree;
  const fs::path path = tree.write("archive.zip", build_zip({{.name = "a", .data = "alpha", .method = 8}}));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
  {
    auto archive = ZipArchive::open(fd.get());
    ASSERT_TRUE(archive);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);
    // The archive reads its own duplicate: closing the caller's descriptor does not disturb it.
    UniqueFd other(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    fd.reset();
    auto entry = archive->entry(0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(archive->read_entry(*entry, kNoLimit).value_or("failed"), "alpha");
    fd = std::move(other);
  }
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);
}

// The count a limit is checked against before the central directory is loaded.
TEST(ZipDeclaredEntryCount, ReadsTheEndRecordsOfTheTail) {
  testing::TempTree tree;
  const std::vector<testing::ZipFixtureEntry> three{{.name = "a"}, {.name = "b"}, {.name = "c"}};
  auto written = [&](std::string name, const std::string& bytes) { return tree.write(name, bytes); };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<uint64_t> count;
  };
  const std::string plain = testing::build_zip(three);
  const std::string claims_more = testing::build_zip(three, {.entry_count_delta = 9000});
  const Case cases[] = {
      {"an ordinary archive", plain, 3},
      {"a ZIP64 end record", testing::build_zip(three, {.zip64_end = true}), 3},
      {"an end record claiming more than the directory holds", claims_more, 9003},
      {"a comment holding an end record that claims more", plain.substr(0, plain.size() - 2) + "\x16\x00" + claims_more.substr(claims_more.size() - 22), 9003},
      {"no end record", std::string(100, 'x'), std::nullopt},
      {"a file shorter than an end record", "PK\x05\x06", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(zip_declared_entry_count(written("case" + std::to_string(n++) + ".zip", c.bytes)), c.count) << c.what;
  }
  EXPECT_EQ(zip_declared_entry_count(tree.path("missing.zip")), std::nullopt);
}

}  // namespace
}  // namespace kestrine
